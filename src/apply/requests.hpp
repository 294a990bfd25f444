#pragma once

#include "apply/selection.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>

namespace dizazuzaviru::apply {

// The PUTs an installation's object store should see for a window: one per 16 MiB WAL
// segment and one per 64 MiB layer of the bytes written, and one per lake commit every 30
// seconds. Each figure rounds up and saturates.
struct PutModel {
    std::uint64_t wal_puts = 0;
    std::uint64_t layer_puts = 0;
    std::uint64_t commit_puts = 0;
    std::uint64_t puts = 0;
};
PutModel put_model(std::uint64_t written_bytes, std::uint64_t elapsed_seconds);

// The `requests` command's entry: the saved plan gives the cloud, the environment the provider
// (DIZAZUZAVIRU_PROVIDER), and the engine sets the store's counters against the model. The
// plan's and the provider's errors are returned as they are.
std::expected<nlohmann::json, error::Error>
requests(const context::Context& context, const LiveProviders& live, const std::string& install_id,
         const std::string& since, std::uint64_t written_bytes);

// The `destroy` command's entry: the same choice of provider, then `Engine::destroy_vm`.
std::expected<std::string, error::Error> destroy_vm(const context::Context& context,
                                                    const LiveProviders& live,
                                                    const std::string& install_id);

} // namespace dizazuzaviru::apply
