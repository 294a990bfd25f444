// Runs of the built binary on a store it may only read.
#pragma once

#include "support/home.hpp"
#include "support/process.hpp"

#include <optional>
#include <string>
#include <vector>

namespace dizazuzaviru::testkit {

// Runs the binary with the home's store read-only: by permissions for an ordinary user; as
// root, whom permissions do not stop, in a mount namespace where the store is bound read-only.
// None when the machine can give neither.
std::optional<Outcome> run_read_only(const Home& home, std::vector<std::string> args);

} // namespace dizazuzaviru::testkit
