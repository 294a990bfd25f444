/*
 * Turns a host and port into an id once the address accepts a TCP connection, and can later split
 * that id to probe the address again. The wait hands poll an attempt that connects first, then
 * looks at the deadline, and only then, at minute marks, asks the machine whether waiting still
 * makes sense. Both the wait and the later probe judge the address through answers.
 */
#include "provider/readiness.hpp"

#include "base/text.hpp"
#include "provider/diagnostics.hpp"
#include "provider/poll.hpp"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>

namespace dizazuzaviru::apply::provider {
namespace {

constexpr std::string_view ready_prefix = "ready@";
constexpr auto ready_pause = std::chrono::seconds{10};
constexpr std::int64_t check_every_seconds = 60;

// A port text of a readiness id: decimal digits after at most one "+", 0 to 65535.
std::optional<std::uint16_t> port_of(std::string_view text) {
    const auto value = text::unsigned_decimal(text);
    // The range is checked before the cast, since 65536 would wrap to port 0.
    if (!value || *value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(*value);
}

} // namespace

std::string ready_id(std::string_view host, std::uint16_t port) {
    return fmt::format("{}{}:{}", ready_prefix, host, port);
}

bool ready_id_answers(Tcp* tcp, std::string_view id) {
    if (!id.starts_with(ready_prefix)) {
        return false;
    }
    const std::string_view rest = id.substr(ready_prefix.size());
    // The last colon is the separator because an IPv6 host has colons of its own: "ready@::1:22"
    // gives host "::1" and port 22.
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    const auto port = port_of(rest.substr(colon + 1));
    return port && answers(tcp, rest.substr(0, colon), *port);
}

Result<std::string> wait_ready(clock::Clock& clock, Tcp* tcp, const ReadyWait& wait,
                               const MachineView& machine) {
    // The provider's clock: the real one in a run, a test's clock that moves only by the
    // pauses in tests.
    const auto start = clock.now();
    const auto deadline = deadline_after(start, wait.bound_seconds);
    std::int64_t next_check = check_every_seconds;
    const auto attempt = [&]() -> Reading<std::string> {
        // Connecting comes before the deadline check, so a box that answers on the final try still
        // succeeds.
        if (answers(tcp, wait.host, wait.port)) {
            return ready_id(wait.host, wait.port);
        }
        // A try at the bound is the last: the time-out, not the machine, names why.
        if (clock.now() >= deadline) {
            return not_yet;
        }
        // The floor of 0 keeps a clock that stepped back from turning into a huge number in the
        // unsigned cast below.
        const auto elapsed = std::max<std::int64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start).count(), 0);
        if (elapsed >= next_check) {
            // The mark moves before the machine is read, so an unreadable machine is not asked
            // again on the very next try. It moves by a fixed 60: a first check at 130 s sets it
            // to 120, and the try at 140 s checks once more.
            next_check += check_every_seconds;
            if (machine) {
                if (const auto view = machine()) {
                    if (auto reason = early_refusal(*view)) {
                        return std::unexpected(
                            call_error(wait.op, wait.kind,
                                       early_refusal_message(wait.host, wait.port,
                                                             static_cast<std::uint64_t>(elapsed),
                                                             wait.bound_seconds, *reason)));
                    }
                }
            }
        }
        return not_yet;
    };
    const auto silent = [&] {
        return call_error(wait.op, wait.kind,
                          fmt::format("the box at {}:{} did not answer within {} s ({})", wait.host,
                                      wait.port, wait.bound_seconds, wait.log_hint));
    };
    return poll<std::string>(clock, {.interval = ready_pause, .deadline = deadline}, attempt,
                             silent);
}

} // namespace dizazuzaviru::apply::provider
