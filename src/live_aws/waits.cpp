// The settling wait of an ended instance and the TCP check of an address.

#include "live_aws/failures.hpp"
#include "live_aws/live_aws.hpp"
#include "provider/poll.hpp"

#include <fmt/format.h>

namespace dizazuzaviru::apply::live_aws {
namespace {

// An ended instance is looked for every 5 s, 120 times, each look followed by its pause: the
// 600 s its failure names.
constexpr provider::Pace termination{.interval = std::chrono::seconds{5},
                                     .readings = 120,
                                     .after_last = provider::AfterLastReading::pause};

} // namespace

Result<void> LiveAws::wait_until(const std::string& instance_id) {
    const auto gone = [&]() -> provider::Reading<void> {
        auto listed = describe(resources::Kind::instance, {}, instance_id);
        if (!listed) {
            return std::unexpected(std::move(listed.error()));
        }
        if (listed->empty()) {
            return Result<void>{};
        }
        return provider::not_yet;
    };
    return provider::poll<void>(clock_, termination, gone, [] {
        return unavailable(fmt::format("still not settled after {} s",
                                       std::chrono::duration_cast<std::chrono::seconds>(
                                           termination.readings * termination.interval)
                                           .count()));
    });
}

bool LiveAws::tcp_answers(std::string_view host, std::uint16_t port) {
    return provider::answers(options_.tcp.get(), host, port);
}

} // namespace dizazuzaviru::apply::live_aws
