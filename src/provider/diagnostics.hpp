#pragma once

#include "provider/provider.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dizazuzaviru::apply::provider {

// The last lines of a console text, oldest first: lines end at "\n" (a "\r" before it belongs to
// the break, an unended last line counts), trailing white space is cut, empty lines are dropped,
// at most 12 are kept, and a line longer than 120 characters (code points) becomes its first 119
// and "…". Never fails.
std::vector<std::string> console_tail(std::string_view console);

// The status check word that says a machine will not come up. A provider may follow it with
// ": " and what it knows of the cause ("impaired: provisioning failed with <code>").
inline constexpr std::string_view impaired_status = "impaired";

// Whether a status check says the machine is impaired: the word alone or with its cause.
bool impaired(std::string_view status);

// Why a machine that has not answered yet never will, or none while it may: no state ("the
// provider reports no such instance (gone)"), a stopped, stopping, terminated, shutting-down,
// deallocated or deallocating state, or an impaired status check (`impaired`).
std::optional<std::string> early_refusal(const BootDiagnostics& diagnostics);

// "the box at {host}:{port} did not answer and the wait was ended early at {waited} s of its
// {bound} s bound: {reason} (...)".
std::string early_refusal_message(std::string_view host, std::uint16_t port,
                                  std::uint64_t waited_seconds, std::uint64_t bound_seconds,
                                  std::string_view reason);

// The failure reason of a readiness step with what was read of its machine, in one sentence: the
// error text that kept the diagnostics from being read, or the diagnostics themselves (every
// empty part written "not read", an absent state "gone", the console tail joined by " | ").
std::string box_ready_refusal(std::string_view reason, std::string_view machine_id,
                              const std::variant<BootDiagnostics, std::string>& read);

} // namespace dizazuzaviru::apply::provider
