#pragma once

#include "base/clock.hpp"
#include "net/net.hpp"
#include "pricing/prices.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace dizazuzaviru::prices {

// The live price-file client: one HTTPS client with the price services' settings (connect
// 15 s, 300 s without data, 30 minutes at most per request, ended when it moves fewer than
// 1 KiB/s over a minute, the tool's user agent, gzip, no proxy, up to five redirects to the same
// scheme, host and port) and a fixed retry policy. At most six attempts: after a failed connection
// it waits 1, 2, 4, then 8 s; after 429, 500, 502, 503 or 504 it waits the reply's Retry-After
// seconds, else 2^n s, never more than 30 s; any other error status fails at once. Failures name
// only the host.
class LiveHttp final : public Http {
public:
    // The client with the price services' settings, waiting through `clock` (borrowed); cannot
    // fail.
    static LiveHttp default_(clock::Clock& clock);
    // The price services' client settings.
    static net::Options settings();

    // A client with these settings whose waits go through `clock` (borrowed).
    LiveHttp(net::Options options, clock::Clock& clock);

    std::expected<std::unique_ptr<stream::ByteStream>, std::string>
    get(const std::string& url) override;

private:
    net::Client client_;
    clock::Clock* clock_;
};

// The wait a Retry-After header asks for: a whole number of seconds (digits with an optional
// leading "+"), or none when it is missing, empty, a lone sign, holds any other character (an
// HTTP date included) or does not fit a 64-bit count.
std::optional<std::uint64_t> retry_after_seconds(std::optional<std::string_view> header);

} // namespace dizazuzaviru::prices
