#pragma once

#include <chrono>
#include <functional>
#include <vector>

namespace dizazuzaviru::clock {

using Duration = std::chrono::milliseconds;
using TimePoint = std::chrono::system_clock::time_point;

// The wall clock and the sleeper every wait of the program goes through, so that a test can
// hand in one that records its waits instead of spending them.
class Clock {
public:
    virtual ~Clock() = default;
    // The current wall-clock time (UTC).
    virtual TimePoint now() = 0;
    // Blocks the calling thread for `duration` (nothing for zero or less).
    virtual void sleep(Duration duration) = 0;
};

// The real clock and a real sleep.
class SystemClock final : public Clock {
public:
    TimePoint now() override;
    void sleep(Duration duration) override;
};

// The one real clock of the process. Only `main` (and tests) take it; everything else is lent
// a clock.
Clock& system();

// A clock for tests: time stands still except that every sleep moves it on by the slept
// amount; sleeps return at once and are recorded in order.
class TestClock final : public Clock {
public:
    explicit TestClock(TimePoint start = TimePoint{std::chrono::seconds{1'700'000'000}});

    TimePoint now() override;
    void sleep(Duration duration) override;

    // Every sleep asked for, in order, as asked (zero and negative ones included).
    const std::vector<Duration>& sleeps() const { return sleeps_; }
    // Moves the time on without recording a sleep.
    void advance(Duration duration) { now_ += duration; }
    void set(TimePoint time) { now_ = time; }
    // Called after each recorded sleep, so a test can change the world while the code waits.
    void on_sleep(std::function<void(Duration)> hook) { hook_ = std::move(hook); }

private:
    TimePoint now_;
    std::vector<Duration> sleeps_;
    std::function<void(Duration)> hook_;
};

} // namespace dizazuzaviru::clock
