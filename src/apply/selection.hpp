#pragma once

#include "base/env.hpp"
#include "base/error.hpp"
#include "provider/provider.hpp"
#include "store/state.hpp"
#include "tapes/recorded_replay.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace dizazuzaviru::apply {

using ProviderHandle = std::unique_ptr<provider::Provider>;

// Makes the live provider of a cloud for an install id. The live providers live above the
// engine, so the program hands this in; an empty one means the build carries none.
using LiveProviders = std::function<std::expected<ProviderHandle, provider::ProviderError>(
    provider::Cloud cloud, std::string_view install)>;

// The sentence every no-provider refusal ends with: how to name a provider.
std::string provider_hint();

// The same sentence where the command has no tape flags and its plan is new (the
// walk-through's): set the live provider, then run `apply_command`, which builds the saved plan.
std::string live_provider_hint(std::string_view apply_command);

// The provider the environment names: DIZAZUZAVIRU_PROVIDER "live" (the live provider of the
// cloud, from `live`) or "recorded" (the tape DIZAZUZAVIRU_RECORDING names, its cursor in the
// store). Unset, another value (compared exactly), "recorded" without a tape, a live provider
// that cannot be made or a build without one are `Error::NoProvider` with the hint; a tape of
// the other cloud is `Error::CloudMismatch`. Nothing is written. A replayer writes its moved
// cursor to the store unless `cursor` keeps it in memory (a command that writes nothing). The
// refusals end with `hint`, `provider_hint()` when it is empty.
std::expected<ProviderHandle, error::Error>
provider_from_env(provider::Cloud cloud, const state::Store& store, std::string_view install_id,
                  const env::Lookup& env, const LiveProviders& live,
                  recorded::CursorWrites cursor = recorded::CursorWrites::saved,
                  std::string_view hint = {});

// The provider of a command: the replayer of the `--replay` tape when one is given (the
// environment is then not read), else `provider_from_env` with the hint; `cursor` as there.
std::expected<ProviderHandle, error::Error>
provider_for(provider::Cloud cloud, const state::Store& store, std::string_view install_id,
             const std::optional<std::filesystem::path>& replay, const env::Lookup& env,
             const LiveProviders& live,
             recorded::CursorWrites cursor = recorded::CursorWrites::saved,
             std::string_view hint = {});

} // namespace dizazuzaviru::apply
