#pragma once

// The one loop behind every wait of the providers: read, decide done, failed or not yet, pause
// through the lent clock, until a count of readings or a deadline is spent. Each wait keeps its
// own pace (how long the pause, whether one comes first or after the last reading) because
// tapes, fakes and request counts observe exactly that.

#include "base/clock.hpp"
#include "provider/provider.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <utility>

namespace dizazuzaviru::apply::provider {

// Whether the first reading comes at once or after one pause (a command just sent has nothing
// to read yet).
enum class FirstReading { at_once, after_pause };

// What follows the last reading a count allows when it is not done: the failure at once, or
// one more pause first (a wait whose time-out message counts every pause it names).
enum class AfterLastReading { give_up, pause };

// The pace and bound of one wait. A wait ends at the first bound reached; one with neither
// set never ends on its own.
struct Pace {
    clock::Duration interval{};
    FirstReading first = FirstReading::at_once;
    // The most readings taken; 0 sets no count.
    int readings = 0;
    AfterLastReading after_last = AfterLastReading::give_up;
    // A reading taken at or after it that is not done is the last; no pause starts once it is
    // reached.
    std::optional<clock::TimePoint> deadline = std::nullopt;
};

// `start` plus `seconds`, held at the clock's last point when the sum would not fit, so that
// any bound an operator writes is a deadline and never wraps into the past.
clock::TimePoint deadline_after(clock::TimePoint start, std::uint64_t seconds);

// A reading's verdict: none while not yet done, else the wait's result (a value or a failure
// that ends it at once).
template <class T, class E = ProviderError> using Reading = std::optional<std::expected<T, E>>;

// The verdict "not yet": read again after the pause.
inline constexpr std::nullopt_t not_yet = std::nullopt;

// Reads with `read` at `pace` until it gives a result, which is returned as it stands. When a
// bound is spent first, the result is the failure `timed_out()` makes; it is called once, after
// the last reading, so it may name what that reading saw. Every pause goes through `clock`.
template <class T, class E = ProviderError, class Read, class TimedOut>
std::expected<T, E> poll(clock::Clock& clock, const Pace& pace, Read&& read, TimedOut&& timed_out) {
    if (pace.first == FirstReading::after_pause) {
        clock.sleep(pace.interval);
    }
    for (int reading = 1;; ++reading) {
        Reading<T, E> verdict = read();
        if (verdict) {
            return std::move(*verdict);
        }
        const bool spent = pace.readings > 0 && reading >= pace.readings;
        const bool late = pace.deadline && clock.now() >= *pace.deadline;
        if (late || (spent && pace.after_last == AfterLastReading::give_up)) {
            return std::unexpected(timed_out());
        }
        clock.sleep(pace.interval);
        if (spent) {
            return std::unexpected(timed_out());
        }
    }
}

} // namespace dizazuzaviru::apply::provider
