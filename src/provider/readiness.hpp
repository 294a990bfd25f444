#pragma once

// The readiness of a box: the wait of a readiness step until the box's port answers, and the
// probe of the id that step hands out. Both live providers wait the same way; only how they
// read their machine's state differs.

#include "base/clock.hpp"
#include "provider/provider.hpp"
#include "provider/tcp.hpp"
#include "resources/kinds.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace dizazuzaviru::apply::provider {

// "ready@<host>:<port>", the id of a box that answered.
std::string ready_id(std::string_view host, std::uint16_t port);

// Whether the box a readiness id names answers now. An id without the "ready@" prefix or the
// last ":", or whose port is not decimal 0 to 65535 (one leading "+" allowed), is no readiness,
// and no connection is tried for it.
bool ready_id_answers(Tcp* tcp, std::string_view id);

// One readiness wait: the address, its bound in seconds and how a failure names itself.
struct ReadyWait {
    std::string host;
    std::uint16_t port = 0;
    std::uint64_t bound_seconds = 0;
    // The failure's operation and kind ("box-ready" of box_ready, "vm-ready" of vm_ready).
    std::string op;
    resources::Kind kind = resources::Kind::box_ready;
    // Where the operator reads why the box did not come up, ending the time-out's message.
    std::string log_hint;
};

// What the machine behind the address says of itself, none when it could not be read.
using MachineView = std::function<std::optional<BootDiagnostics>()>;

// Waits until the address answers (`answers`): the first try at once, then one every 10 s on
// the clock, the id (`ready_id`) when it answers. Past the bound the wait fails with the call
// failure "{op} {kind}: the box at {host}:{port} did not answer within {bound} s ({log_hint})".
// Every 60 s of waiting the machine (when there is a view of it) is read, and a reading that
// says it never will answer (`early_refusal`) ends the wait at once (`early_refusal_message`).
Result<std::string> wait_ready(clock::Clock& clock, Tcp* tcp, const ReadyWait& wait,
                               const MachineView& machine);

} // namespace dizazuzaviru::apply::provider
