#include "provider/poll.hpp"

#include <algorithm>
#include <chrono>

namespace dizazuzaviru::apply::provider {

clock::TimePoint deadline_after(clock::TimePoint start, std::uint64_t seconds) {
    // A start before the epoch counts from the epoch, so the room left cannot overflow.
    const auto from = std::max(start, clock::TimePoint{});
    const auto room =
        std::chrono::duration_cast<std::chrono::seconds>(clock::TimePoint::max() - from);
    if (seconds >= static_cast<std::uint64_t>(room.count())) {
        return clock::TimePoint::max();
    }
    return start + std::chrono::seconds{static_cast<std::int64_t>(seconds)};
}

} // namespace dizazuzaviru::apply::provider
