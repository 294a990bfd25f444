// The settling wait of an ended instance and the TCP check of an address.

#include "live_aws/failures.hpp"
#include "live_aws/live_aws.hpp"

#include <fmt/format.h>

namespace dizazuzaviru::apply::live_aws {
namespace {

constexpr int settle_passes = 120;
constexpr auto settle_pause = std::chrono::seconds{5};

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
    return provider::answers(options_.tcp.get(), host, port);
}

} // namespace dizazuzaviru::apply::live_aws
