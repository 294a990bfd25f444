#pragma once

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/error.hpp"
#include "provider/provider.hpp"
#include "tapes/recorded_recorder.hpp"
#include "tapes/recorded_replay.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace dizazuzaviru::apply {

// The replaying provider of a `--replay` tape (or the tape DIZAZUZAVIRU_RECORDING names), its
// cursor kept in <store root>/recorded-<tape stem>.cursor so the next command goes on where
// this one stopped; with `CursorWrites::in_memory` it starts there and writes nothing. A tape
// that does not load or a cursor file that does not read is `Error::NoProvider`; a tape of the
// other cloud than `cloud` is `Error::CloudMismatch`. Nothing is written here.
std::expected<std::unique_ptr<recorded::Recorded>, error::Error>
recorded_provider(provider::Cloud cloud, const std::filesystem::path& store_root,
                  const std::filesystem::path& tape,
                  recorded::CursorWrites writes = recorded::CursorWrites::saved);

// Wraps the command's provider in a recorder for `--record`. Nothing at the path: an empty
// recorder. A tape of this install (its plan's "install_id"): the recorder continues it, its
// calls first. A file that is not a tape, or a tape of another install, is refused as
// `Error::Invalid` of "--record", and the provider is released. Writes nothing.
std::expected<recorded::Recorder, error::Error>
start_recording(const std::filesystem::path& tape, std::unique_ptr<provider::Provider> provider,
                std::string_view install_id);

// The same around a provider the caller keeps (it must outlive the recorder).
std::expected<recorded::Recorder, error::Error> start_recording(const std::filesystem::path& tape,
                                                                provider::Provider& provider,
                                                                std::string_view install_id);

// Where the recorded calls came from, as the tape says it: "live <now>" when
// DIZAZUZAVIRU_PROVIDER is "live", "<value> <now> (dizazuzaviru --record)" for another value,
// "replay <now> (dizazuzaviru --record)" when it is unset (the calls came from a `--replay`
// tape). <now> is the clock's UTC time to the second, such as 2026-10-28T15:04:10Z.
std::string recorded_from(const env::Lookup& lookup, clock::Clock& clock);

// Saves the recording once the command's engine step has returned, whatever it returned: the
// recorder's tape (scenario from the file name, recorded_from as above, the run's plan or null)
// replaces the file atomically, so a failed save leaves the earlier runs' tape whole. A failure
// is `Error::Context2` with the tape path.
std::expected<void, error::Error> save_recording(recorded::Recorder& recorder,
                                                 const std::filesystem::path& tape,
                                                 const nlohmann::json& plan,
                                                 const env::Lookup& lookup, clock::Clock& clock);

// Refuses `--record` and `--replay` naming one tape before any provider is made. The paths are
// compared component by component as typed: repeated separators and inner "." components do
// not count, a leading "./" does, and nothing is resolved on disk.
std::expected<void, error::Error>
check_tape_flags(const std::optional<std::filesystem::path>& record,
                 const std::optional<std::filesystem::path>& replay);

} // namespace dizazuzaviru::apply
