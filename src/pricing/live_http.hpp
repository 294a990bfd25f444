#pragma once

#include "base/clock.hpp"
#include "base/env.hpp"
#include "net/net.hpp"
#include "pricing/prices.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace dizazuzaviru::prices {

// The live price-file client: one HTTPS client with the price services' settings (connect
// 15 s, 300 s without data, 30 minutes at most per request, ended when it moves fewer than
// 1 KiB/s over a minute, the tool's user agent, gzip, no proxy, up to five redirects to the same
// scheme, host and port) and a fixed retry policy. At most six attempts: after a failed connection
// it waits 1, 2, 4, then 8 s; after 429, 500, 502, 503 or 504 it waits the reply's Retry-After
// seconds, else 2^n s, never more than 30 s; any other error status fails at once. Failures name
// only the host.
//
// One client serves one price source (an advice makes one for the Azure retail prices or for
// the AWS bulk offer files), and may be given a budget: the most that source is waited for in
// all, summed over every request until its reply's head arrives and every wait between
// attempts. A request is cut off when the budget runs out, a wait that would pass it is not
// waited, and the failure then says that the source timed out. Reading a body is not counted:
// an offer file that streams may take as long as the transfer limits allow.
class LiveHttp final : public Http {
public:
    // The budget of an advice's price source.
    static constexpr clock::Duration source_budget = std::chrono::seconds{60};

    // The client with the price services' settings and the source budget, waiting through
    // `clock` (borrowed); cannot fail.
    static LiveHttp default_(clock::Clock& clock);
    // The price services' client settings.
    static net::Options settings();

    // A client with these settings whose waits go through `clock` (borrowed), held to `budget`
    // when one is given.
    LiveHttp(net::Options options, clock::Clock& clock,
             std::optional<clock::Duration> budget = std::nullopt);

    std::expected<std::unique_ptr<stream::ByteStream>, std::string>
    get(const std::string& url) override;

private:
    net::Client client_;
    clock::Clock* clock_;
    std::optional<clock::Duration> budget_;
    // What the budget has been spent on so far, read off `clock_`.
    clock::Duration spent_{0};
};

// The setting that shortens the budget of each of an advice's price sources, in whole seconds
// (a test waits a second instead of a minute for a source that never answers), and the most it
// may say: the budget's own default, which it never lengthens.
inline constexpr std::string_view source_budget_setting = "DIZAZUZAVIRU_PRICE_SOURCE_WAIT_SECS";
inline constexpr std::uint64_t most_source_budget_seconds = 60;

// The budget of each of an advice's price sources: the setting's whole number of seconds from 1
// to `most_source_budget_seconds` (a leading "+" allowed), else `LiveHttp::source_budget` when it
// is unset or empty. Any other value is refused with a message naming the setting and the value.
std::expected<clock::Duration, std::string> source_budget_of(const env::Lookup& env);

// The failure of a price source whose budget ran out: "<host> timed out: no usable answer
// within <budget> in all, its retries and their waits included (last: <reason>)".
std::string timed_out(std::string_view host, clock::Duration budget, std::string_view last);

// The wait a Retry-After header asks for: a whole number of seconds (digits with an optional
// leading "+"), or none when it is missing, empty, a lone sign, holds any other character (an
// HTTP date included) or does not fit a 64-bit count.
std::optional<std::uint64_t> retry_after_seconds(std::optional<std::string_view> header);

} // namespace dizazuzaviru::prices
