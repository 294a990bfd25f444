// The settling wait of an ended instance and the TCP readiness check.

#include "live_aws/failures.hpp"
#include "live_aws/live_aws.hpp"

#include <fmt/format.h>

namespace dizazuzaviru::apply::live_aws {
namespace {

constexpr int settle_passes = 120;
constexpr auto settle_pause = std::chrono::seconds{5};
constexpr auto connect_timeout = std::chrono::seconds{5};

} // namespace

Result<void> LiveAws::wait_until(const std::string& instance_id) {
    for (int pass = 0; pass < settle_passes; ++pass) {
        auto listed = describe(resources::Kind::instance, {}, instance_id);
        if (!listed) {
            return std::unexpected(std::move(listed.error()));
        }
        if (listed->empty()) {
            return {};
        }
        clock_.sleep(settle_pause);
    }
    return std::unexpected(unavailable(fmt::format(
        "still not settled after {} s",
        std::chrono::duration_cast<std::chrono::seconds>(settle_passes * settle_pause).count())));
}

bool LiveAws::tcp_answers(std::string_view host, std::uint16_t port) {
    if (!options_.tcp) {
        return false;
    }
    const auto addresses = options_.tcp->resolve(host, port);
    if (!addresses) {
        return false;
    }
    for (const auto& address : *addresses) {
        if (options_.tcp->connect(address, connect_timeout)) {
            return true;
        }
    }
    return false;
}

} // namespace dizazuzaviru::apply::live_aws
