/*
 * Supplies the real clock over the system's wall time, and a test clock whose sleeps return at
 * once, are recorded and move its time on.
 */
#include "base/clock.hpp"

#include <thread>

namespace dizazuzaviru::clock {

TimePoint SystemClock::now() {
    return std::chrono::system_clock::now();
}

void SystemClock::sleep(Duration duration) {
    if (duration > Duration::zero()) {
        std::this_thread::sleep_for(duration);
    }
}

Clock& system() {
    static SystemClock clock;
    return clock;
}

TestClock::TestClock(TimePoint start) : now_(start) {}

TimePoint TestClock::now() {
    return now_;
}

void TestClock::sleep(Duration duration) {
    sleeps_.push_back(duration);
    if (duration > Duration::zero()) {
        now_ += duration;
    }
    // The hook runs last, so it already sees the moved time.
    if (hook_) {
        hook_(duration);
    }
}

} // namespace dizazuzaviru::clock
