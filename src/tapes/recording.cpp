/*
 * Joins a command to its tapes in two ways: a stored tape becomes a provider that replays it, or
 * the command's own provider is wrapped in a recorder whose calls end up in a tape.
 * check_tape_flags works on the typed paths alone, so it can run before a provider exists.
 * start_recording then only reads the path, to continue a tape already there, and save_recording
 * writes to it once the run is over. Failures travel back as error values, and those about the
 * record path go through one helper so that they all name the same flag.
 */
#include "tapes/recording.hpp"

#include "base/text.hpp"
#include "base/time_text.hpp"
#include "store/state.hpp"

#include <chrono>
#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <vector>

namespace dizazuzaviru::apply {

using nlohmann::json;
using Path = std::filesystem::path;

namespace {

error::Error record_refusal(std::string message) {
    return error::Error::Invalid{"--record", {std::move(message)}};
}

// A tape whose plan is null or has no text "install_id" counts as install "", so existing_tape
// refuses to continue it for any non-empty install.
std::string install_of(const recorded::Tape& tape) {
    if (tape.plan.is_object()) {
        const auto it = tape.plan.find("install_id");
        if (it != tape.plan.end() && it->is_string()) {
            return it->get<std::string>();
        }
    }
    return "";
}

// The tape at the path when there is one to continue; none when nothing can be examined there.
std::expected<std::optional<recorded::Tape>, error::Error> existing_tape(const Path& tape,
                                                                         std::string_view install) {
    struct stat info {};
    // A path whose directory is still missing also lands here and counts as a new tape; Tape::save
    // makes the directory later.
    if (::stat(tape.c_str(), &info) != 0) {
        return std::nullopt;
    }
    auto loaded = recorded::Tape::load(tape);
    if (!loaded) {
        return std::unexpected(record_refusal(
            fmt::format("{}; --record continues a tape or starts a new file", loaded.error())));
    }
    // The calls of two installs must not mix on one tape, so the ids have to be equal before the
    // old calls are handed to a recorder.
    const std::string taped_install = install_of(*loaded);
    if (taped_install != install) {
        return std::unexpected(record_refusal(
            fmt::format("{} is a tape of install {}, not {}; record into a new file", tape.string(),
                        text::quoted(taped_install), text::quoted(install))));
    }
    return std::optional<recorded::Tape>(std::move(*loaded));
}

std::string utc_now(clock::Clock& clock) {
    return time_text::utc_text(clock.now());
}

// The path's components as typed, without repeated separators and inner "." components; a
// leading "." stays, as does the root.
std::vector<std::string> typed_components(const Path& path) {
    // Purely textual: "/a//./b/" gives "/", "a", "b", while "./a" gives ".", "a". A ".." is kept
    // like any other name.
    const std::string text = path.string();
    std::vector<std::string> out;
    if (!text.empty() && text.front() == '/') {
        out.emplace_back("/");
    }
    std::size_t from = 0;
    // After a trailing "/" the start equals the text's size; substr still accepts that and yields
    // an empty part, which is skipped before the loop ends.
    while (from <= text.size()) {
        const auto cut = text.find('/', from);
        const std::string part =
            text.substr(from, cut == std::string::npos ? std::string::npos : cut - from);
        if (!part.empty() && !(part == "." && !out.empty())) {
            out.push_back(part);
        }
        if (cut == std::string::npos) {
            break;
        }
        from = cut + 1;
    }
    return out;
}

} // namespace

std::expected<std::unique_ptr<recorded::Recorded>, error::Error>
recorded_provider(provider::Cloud cloud, const Path& store_root, const Path& tape,
                  recorded::CursorWrites writes) {
    auto loaded = recorded::Tape::load(tape);
    if (!loaded) {
        return std::unexpected(error::Error::NoProvider{loaded.error()});
    }
    auto replayer = std::make_unique<recorded::Recorded>(std::move(*loaded));
    // The cursor is set before the replayer is handed out, so its first answer already comes from
    // where the last command stopped.
    if (auto resumed =
            replayer->with_cursor_file(state::recorded_cursor_path(store_root, tape), writes);
        !resumed) {
        return std::unexpected(error::Error::NoProvider{resumed.error()});
    }
    // The cloud is read from the replayer's tape because `loaded` was moved from above.
    const auto taped = recorded::cloud_of(replayer->tape());
    if (taped != cloud) {
        return std::unexpected(error::Error::CloudMismatch{std::string(provider::to_text(cloud)),
                                                           std::string(provider::to_text(taped))});
    }
    return replayer;
}

std::expected<recorded::Recorder, error::Error>
start_recording(const Path& tape, std::unique_ptr<provider::Provider> provider,
                std::string_view install_id) {
    auto existing = existing_tape(tape, install_id);
    if (!existing) {
        return std::unexpected(existing.error()); // the provider is released here
    }
    // The expected holds an optional: one star reaches the optional, tested here, and the second
    // reaches the tape that is moved into the recorder.
    if (*existing) {
        return recorded::Recorder::continue_from(std::move(**existing), std::move(provider));
    }
    return recorded::Recorder(std::move(provider));
}

std::expected<recorded::Recorder, error::Error>
start_recording(const Path& tape, provider::Provider& provider, std::string_view install_id) {
    auto existing = existing_tape(tape, install_id);
    if (!existing) {
        return std::unexpected(existing.error());
    }
    if (*existing) {
        return recorded::Recorder::continue_from(std::move(**existing), provider);
    }
    return recorded::Recorder(provider);
}

std::string recorded_from(const env::Lookup& lookup, clock::Clock& clock) {
    const std::string now = utc_now(clock);
    auto value = lookup("DIZAZUZAVIRU_PROVIDER");
    // A value that is not UTF-8 is treated as unset, since it would go into the tape's text and
    // make the JSON writer fail at the save.
    if (!value || !text::is_utf8(*value)) {
        return fmt::format("replay {} (dizazuzaviru --record)", now);
    }
    if (*value == "live") {
        return fmt::format("live {}", now);
    }
    return fmt::format("{} {} (dizazuzaviru --record)", *value, now);
}

std::expected<void, error::Error> save_recording(recorded::Recorder& recorder, const Path& tape,
                                                 const json& plan, const env::Lookup& lookup,
                                                 clock::Clock& clock) {
    const recorded::Tape document =
        recorder.tape(recorded::scenario_of(tape), recorded_from(lookup, clock), plan);
    if (auto saved = document.save(tape); !saved) {
        // The JSON writer's message comes without a path, so the tape's path is added here for
        // every failed save.
        return std::unexpected(error::Error::Context2{tape.string(), saved.error()});
    }
    return {};
}

std::expected<void, error::Error> check_tape_flags(const std::optional<Path>& record,
                                                   const std::optional<Path>& replay) {
    // A clash needs both flags. "tapes//x.json" and "tapes/./x.json" both reduce to "tapes",
    // "x.json" and are refused, as the save would replace the very tape being replayed.
    if (!record || !replay || typed_components(*record) != typed_components(*replay)) {
        return {};
    }
    return std::unexpected(record_refusal(fmt::format(
        "--record and --replay name the same tape {}; record into a new file", record->string())));
}

} // namespace dizazuzaviru::apply
