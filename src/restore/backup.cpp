/*
 * Records a restore point of an install: the current object versions in its bucket and, when a
 * data volume was created, a snapshot of that volume. The refusals that need only the plan and the
 * state come first. Then the versions are listed, the point's id is derived from them, the
 * snapshot is made under that id and waited for, and last the point is appended to the state and
 * saved. An error on the way returns before the save, so the state never holds a half-made point.
 */
#include "restore/backup.hpp"

#include "apply/installation.hpp"
#include "base/json_text.hpp"
#include "base/text.hpp"
#include "provider/poll.hpp"
#include "resources/json_read.hpp"
#include "resources/resources.hpp"
#include "resources/tags.hpp"
#include "restore/points.hpp"
#include "store/restore_point_view.hpp"
#include "store/state.hpp"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>

namespace dizazuzaviru::apply::restore {
namespace {

using nlohmann::json;
using record_fields::text_or;
using resources::json_read::at;
using resources::json_read::text_member;

// 25 minutes, used when the environment gives no readable number; at one reading every 10 seconds
// that is about 150 readings.
constexpr std::uint64_t default_wait_seconds = 1500;
constexpr std::chrono::seconds poll_interval{10};

bool holds_id(const std::vector<state::RestorePoint>& points, std::string_view id) {
    return std::any_of(points.begin(), points.end(), [id](const state::RestorePoint& p) {
        return record_fields::is_text(p.id, id);
    });
}

// The snapshot object of the point, from the last facts read ("gone" when there were none).
json snapshot_object(const std::string& id, const std::string& volume_id,
                     const std::optional<json>& facts) {
    json out = json::object();
    out["id"] = id;
    out["volume_id"] = volume_id;
    // Both branches set the same six keys, so a snapshot that is gone shows nulls where another
    // shows its readings.
    if (!facts) {
        out["state"] = "gone";
        out["progress"] = nullptr;
        out["volume_size_gb"] = nullptr;
        out["started_at"] = nullptr;
        return out;
    }
    for (const auto* key : {"state", "progress", "volume_size_gb", "started_at"}) {
        out[key] = at(*facts, key);
    }
    return out;
}

// The newest last_modified of the point versions (a later one in listing order wins a tie).
std::optional<std::string> newest_modified(const json& versions) {
    std::optional<std::string> newest;
    for (const auto& v : versions) {
        const auto* modified = text_member(v, "last_modified");
        // The stamps are compared as texts, which is time order as long as they share one
        // fixed-width format. Entries without a text stamp are passed over, and if none has one
        // the result is empty.
        if (modified != nullptr && (!newest || *modified >= *newest)) {
            newest = *modified;
        }
    }
    return newest;
}

// The match needs both slashes and may stand at any depth of the key. The count serves only the
// closing line and is not stored in the point.
std::size_t catalog_archives(const json& versions) {
    std::size_t count = 0;
    for (const auto& v : versions) {
        const auto* key = text_member(v, "key");
        count += key != nullptr && key->find("/catalog/") != std::string::npos ? std::size_t{1}
                                                                               : std::size_t{0};
    }
    return count;
}

// Whole seconds, cut off: 19.9 gives 19. A clock that was set back gives 0, where a plain cast of
// the negative count would wrap to a huge number.
std::uint64_t elapsed_seconds(clock::Clock& clock, clock::TimePoint since) {
    const auto passed = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - since);
    return passed.count() > 0 ? static_cast<std::uint64_t>(passed.count()) : 0;
}

} // namespace

std::uint64_t snapshot_wait_seconds(const env::Lookup& env) {
    const auto value = env("DIZAZUZAVIRU_SNAPSHOT_WAIT_SECS");
    if (!value) {
        return default_wait_seconds;
    }
    // A text that cannot be read as an unsigned decimal is not refused; it acts as though the
    // variable were not set.
    return text::unsigned_decimal(*value).value_or(default_wait_seconds);
}

// The id is a hash of install, label and versions, so a second backup of an unchanged bucket under
// the same label arrives at the same id. The points already in the state are therefore searched,
// and a taken id gets a number behind it.
std::string point_id(std::string_view install_id, std::string_view label, const json& versions,
                     const std::vector<state::RestorePoint>& restore_points) {
    json hashed = json::object();
    hashed["install"] = install_id;
    hashed["label"] = label;
    hashed["versions"] = versions;
    const std::string first = "rp-" + short6(hashed);
    std::string candidate = first;
    // The counter is raised before its first use, so numbering starts at 2: with rp-abcdef taken
    // comes rp-abcdef-2, then rp-abcdef-3. The nine characters kept are "rp-" and six of the hash.
    // The loop ends because the list of points is finite.
    for (std::uint64_t counter = 1; holds_id(restore_points, candidate);) {
        ++counter;
        candidate = fmt::format("{}-{}", first.substr(0, 9), counter);
    }
    return candidate;
}

std::expected<void, error::Error> check_label(std::string_view label) {
    // The length is counted in characters, not bytes, and only once the text is known to be valid
    // UTF-8. The empty label passes; it stands for a backup without one.
    bool plain = text::is_utf8(label) && text::characters(label) <= label_characters;
    // The scan goes by bytes and stops at the first bad one. In valid UTF-8 a C2 byte can only
    // start a two-byte character, so looking at the next byte is enough: C2 85 is refused, C2 A0
    // (a no-break space) passes.
    for (std::size_t i = 0; plain && i < label.size(); ++i) {
        const auto byte = static_cast<unsigned char>(label[i]);
        // C0 controls and DEL; a C1 control (U+0080 to U+009F) is the two bytes C2 80 to C2 9F.
        plain = byte >= 0x20 && byte != 0x7f
                && !(byte == 0xc2 && i + 1 < label.size()
                     && static_cast<unsigned char>(label[i + 1]) <= 0x9f);
    }
    if (plain) {
        return {};
    }
    return std::unexpected(refusal(
        "backup",
        fmt::format("--label {} is not a label: a label is at most {} characters of UTF-8 text "
                    "without control characters (it becomes the snapshot's tag value and one "
                    "line of the census); nothing was listed or recorded",
                    text::quoted(label), label_characters)));
}

// Returns the backup/v1 document once the point is saved. The refusals before list_versions come
// before anything is listed or created, which is what lets their messages say so.
std::expected<json, error::Error> backup(Engine& engine, const std::string& install_id,
                                         const std::optional<std::string>& label_given,
                                         const env::Lookup& env) {
    auto& store = engine.store();
    auto& provider = engine.provider();
    const std::string label = label_given.value_or("");
    if (auto ok = check_label(label); !ok) {
        return std::unexpected(ok.error());
    }

    auto installation = Installation::open(store, install_id);
    const auto& plan = installation.plan_read();
    if (!plan) {
        return std::unexpected(plan.error());
    }
    if (!installation.state_read()) {
        return std::unexpected(installation.state_read().error());
    }
    // A state file that does not exist is no read error above; it shows here as nothing to take,
    // and gets an error that names the path.
    auto loaded = installation.take_state();
    if (!loaded) {
        auto path = store.state_path(install_id);
        return std::unexpected(
            error::Error::NoStateFile{install_id, path ? path->string() : std::string("?")});
    }
    state::State st = std::move(*loaded);
    if (auto same = engine.check_cloud(plan->provider.value_or("")); !same) {
        return std::unexpected(same.error());
    }
    if (provider.cloud() == provider::Cloud::azure) {
        return std::unexpected(refusal("backup", "backup is built for aws (the S3 version "
                                                 "listing, the EBS snapshot); azure is not this "
                                                 "row's"));
    }
    // A point names the release that wrote its data: the one the box runs.
    const BoxRelease release = box_release(st);
    // The record is dereferenced without a test, so box_release must set unfinished whenever it
    // reports the release as not known.
    if (!release.known) {
        const state::UpgradeRecord& upgrade = *release.unfinished;
        const std::string to = text_or(upgrade.to, "?");
        const auto* failed = record_fields::value_of(upgrade.failed_step);
        auto path = store.state_path(install_id);
        return std::unexpected(refusal(
            "backup",
            fmt::format("install {}: its upgrade {} -> {} stopped {} before the swap's result was "
                        "read back, so the release the box runs (the one that writes its data) "
                        "is unknown and a point could not name it; finish the upgrade with "
                        "`dizazuzaviru upgrade --state {} --to {} --yes`, then back up; nothing "
                        "was listed or recorded",
                        install_id, text_or(upgrade.from, "?"), to,
                        failed != nullptr ? "at " + *failed
                                          : std::string("while a step ran (its run ended)"),
                        path ? path->string() : install_id, to)));
    }

    auto block = bucket_of(*plan);
    if (!block) {
        return std::unexpected(block.error());
    }
    // Without versioning an overwritten object is lost, so version ids noted now could not be
    // fetched later.
    if (!block->versioning) {
        return std::unexpected(refusal(
            "backup", fmt::format("install {}: its bucket {} has no versioning (the plan was made "
                                  "without `backups`); a restore point is the bucket's version "
                                  "set, so there is nothing to record",
                                  install_id, block->name)));
    }
    // From here on the bucket is the one the state records as created; the plan's block still
    // supplies the prefix and the noncurrent days.
    const auto bucket = created_id(st, "bucket");
    if (!bucket) {
        return std::unexpected(
            refusal("state/v1",
                    fmt::format("install {}: its bucket has no created record; nothing to back up",
                                install_id)));
    }
    // The closing slash keeps neighbours out of the listing: with prefix "p" it covers
    // "p/dizazuzaviru/x" but not "p/dizazuzaviru-old/x".
    const std::string prefix = block->prefix + "/dizazuzaviru/";
    store.log(install_id, fmt::format("backup: list-versions {} {}", *bucket, prefix));
    auto listed = provider.list_versions(*bucket, prefix);
    if (!listed) {
        return std::unexpected(provider_err("list-versions", listed.error()));
    }
    json versions = json::array();
    for (const auto& entry : *listed) {
        const auto& latest = at(entry, "is_latest");
        const auto& marker = at(entry, "delete_marker");
        // One entry per live object is kept: a key with three versions gives its latest, and a key
        // whose latest is a delete marker gives none. The two flags treat a missing value
        // differently: without is_latest the entry is skipped, without delete_marker it counts as
        // an object.
        if (!(latest.is_boolean() && latest.get<bool>())
            || (marker.is_boolean() && marker.get<bool>())) {
            continue;
        }
        // Only these four fields go into the point and into the hash of its id, so other facts of
        // the listing cannot change the id.
        json v = json::object();
        for (const auto* key : {"key", "last_modified", "size", "version_id"}) {
            v[key] = at(entry, key);
        }
        versions.push_back(std::move(v));
    }
    if (versions.empty()) {
        return std::unexpected(refusal(
            "backup",
            fmt::format("install {}: no object under {}/{} (the restore key a (b) first boot "
                        "uploads, the catalog archives the sync timer writes); the box has not "
                        "completed its first boot, or this is not a (b) install's bucket",
                        install_id, *bucket, prefix)));
    }
    // The id has to be settled before the snapshot is made, because the snapshot's description and
    // tags carry it.
    const std::string id = point_id(install_id, label, versions,
                                    st.restore_points.value_or(std::vector<state::RestorePoint>{}));

    json snapshot = nullptr;
    const auto volume = created_id(st, "data-volume");
    if (!volume) {
        store.log(install_id, "backup: no created data-volume record; the point carries no "
                              "snapshot");
    } else {
        resources::Tags tags;
        tags["dizazuzaviru:install"] = install_id;
        if (!label.empty()) {
            tags["dizazuzaviru:label"] = label;
        }
        tags["dizazuzaviru:resource"] = "restore-point";
        tags["dizazuzaviru:restore-point"] = id;
        store.log(install_id, fmt::format("backup: snapshot-create {} ({})", *volume, id));
        auto made = provider.snapshot_create(
            *volume, fmt::format("ZizizOZ {} restore point {}", install_id, id), tags);
        if (!made) {
            return std::unexpected(provider_err("snapshot-create", made.error()));
        }
        auto& clock = store.clock();
        // Taken after the create call returns, so the limit and the logged seconds cover the wait
        // alone.
        const auto started = clock.now();
        const auto limit = snapshot_wait_seconds(env);
        std::optional<json> facts;
        std::string state_text;
        // A snapshot still being taken when the wait is over is recorded as it stands: only a
        // reading that fails ends the backup, so the wait's time-out carries no error.
        using Failed = std::optional<error::Error>;
        auto waited = provider::poll<void, Failed>(
            clock,
            {.interval = poll_interval, .deadline = provider::deadline_after(started, limit)},
            [&]() -> provider::Reading<void, Failed> {
                auto read = provider.snapshot_facts(*made);
                // A failed call ends the wait with its error. A call that succeeds without facts
                // is different: the snapshot no longer exists, which counts as the state "gone".
                if (!read) {
                    return std::unexpected(Failed(provider_err("snapshot-facts", read.error())));
                }
                facts = std::move(*read);
                state_text =
                    facts ? json_text::as_text_or(at(*facts, "state"), "?") : std::string("gone");
                // "error" and "gone" end the wait just as "completed" does, and the point is then
                // recorded with that state.
                if (state_text == "completed" || state_text == "error" || state_text == "gone") {
                    return provider::Reading<void, Failed>(std::in_place);
                }
                return provider::not_yet;
            },
            [] { return Failed(); });
        // A wait that did not succeed has two meanings: with an error inside, a reading failed and
        // the backup ends; with none, the time ran out and the backup goes on with the last facts.
        if (!waited && waited.error()) {
            return std::unexpected(std::move(*waited.error()));
        }
        // The facts are read without a test because a reading that had none gives "gone", which
        // ends the wait as a success and does not come here.
        if (!waited) {
            store.log(install_id,
                      fmt::format("backup: snapshot {} still {} ({}) after {} s; the point "
                                  "records it as is",
                                  *made, state_text,
                                  json_text::as_text_or(at(*facts, "progress"), "?"), limit));
        }
        store.log(install_id, fmt::format("backup: snapshot {} {} after {} s", *made, state_text,
                                          elapsed_seconds(clock, started)));
        snapshot = snapshot_object(*made, *volume, facts);
    }

    // The point's time is that of its data. An EBS snapshot holds the volume as it was when the
    // snapshot started, so that moment comes first, then the newest object's stamp, and the
    // present time only when neither is there.
    std::string at_text;
    if (snapshot.is_object() && snapshot["started_at"].is_string()) {
        at_text = snapshot["started_at"].get<std::string>();
    } else if (auto newest = newest_modified(versions)) {
        at_text = *newest;
    } else {
        at_text = store.now();
    }
    json point = json::object();
    point["at"] = at_text;
    point["bucket"] = *bucket;
    point["capabilities"] = st.capabilities ? json(*st.capabilities) : json::array();
    point["id"] = id;
    point["label"] = label;
    point["noncurrent_days"] = block->noncurrent_days;
    point["prefix"] = block->prefix;
    point["zizizoz_version"] = release.version ? json(*release.version) : json(nullptr);
    // This is when the point was written down; "at" can be earlier by the whole wait for the
    // snapshot.
    point["recorded_at"] = store.now();
    point["snapshot"] = snapshot;
    point["versions"] = versions;

    // The point is kept as its typed record reads it, so what the state holds is what every
    // reader of it sees.
    auto typed = state::RestorePoint::decode(
        point, fmt::format("$.restore_points[{}]",
                           st.restore_points ? st.restore_points->size() : std::size_t{0}));
    // The path in a decode error carries the index the point would have had: with two points
    // already kept it is $.restore_points[2].
    if (!typed) {
        return std::unexpected(typed.error());
    }
    // A state without the list gets an empty one first. The new point goes to the end, and the log
    // speaks of it as recorded only after the save succeeded.
    if (!st.restore_points) {
        st.restore_points.emplace();
    }
    st.restore_points->push_back(*typed);
    if (auto saved = store.save_state(st); !saved) {
        return std::unexpected(saved.error());
    }
    // Null when the point has no snapshot. It is read from the typed record, so the log and the
    // closing line show what was stored.
    const auto* kept = record_fields::value_of(typed->snapshot);
    store.log(install_id,
              fmt::format("backup: point {} at {} recorded ({} version(s), snapshot {})", id,
                          json(at_text).dump(), versions.size(),
                          kept != nullptr ? text_or(kept->id, "") : std::string("none")));

    std::string snapshot_text = "none (no data volume)";
    if (kept != nullptr) {
        snapshot_text = text_or(kept->id, "");
        // Gives a text such as "snap-1 (completed, 8 GiB)"; without a state the id stands alone,
        // and a missing size is written as null.
        if (const auto* state_text = record_fields::value_of(kept->state)) {
            const auto* size = record_fields::value_of(kept->volume_size_gb);
            snapshot_text += fmt::format(" ({}, {} GiB)", *state_text,
                                         size != nullptr ? std::to_string(*size) : "null");
        }
    }
    std::string release_text = release.version.value_or("?");
    // An unfinished upgrade gets this far only when the box's release is known all the same; the
    // added words explain why the state may name another one.
    if (release.unfinished != nullptr) {
        const state::UpgradeRecord& upgrade = *release.unfinished;
        release_text += fmt::format(
            " (the release the box runs: its upgrade {} -> {} is unfinished, and until it "
            "completes the state still names {})",
            text_or(upgrade.from, "?"), text_or(upgrade.to, "?"),
            st.zizizoz_version.value_or("none"));
    }
    const auto expires = point_expires_at(*typed);
    // A restore installs the default release unless it is named another, and refuses a point of
    // any other: the line names the point's release where it is not the default.
    std::string restore_words = fmt::format("--from-state {} --point {}",
                                            text::shell_word(install_id), text::shell_word(id));
    // The first entry of the release table counts as the default, so reordering that table changes
    // which points get the extra option.
    if (release.version && *release.version != resources::release_table().front().version) {
        restore_words += " --zizizoz-version " + text::shell_word(*release.version);
    }
    // The placeholders are numbered, so an argument put in anywhere but at the end shifts the
    // numbers of those after it.
    const std::string line = fmt::format(
        "backup: point {0} of {1} at {2} \u2014 {3} object version(s) under {4}/{5} ({6} catalog "
        "archive(s)), snapshot {7}; ZizizOZ {8}; expires {9}; restore with: dizazuzaviru restore "
        "{10} --name <new install name>",
        id, install_id, at_text, versions.size(), *bucket, prefix, catalog_archives(versions),
        snapshot_text, release_text, expires.value_or("never"), restore_words);

    // The document carries the point encoded again from its typed record, so the caller sees the
    // same point the state keeps.
    json doc = json::object();
    doc["schema"] = "backup/v1";
    doc["install_id"] = install_id;
    doc["point"] = typed->encode();
    doc["line"] = line;
    return doc;
}

} // namespace dizazuzaviru::apply::restore
