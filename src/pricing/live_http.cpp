#include "pricing/live_http.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <limits>

namespace dizazuzaviru::prices {
namespace {

constexpr int attempts = 6;
constexpr std::uint64_t longest_wait_seconds = 30;

bool retryable(int status) {
    return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

// The host named in messages: never the path or query, never a user name or password.
std::string host_named(const std::string& url) {
    if (auto parsed = net::parse_url(url)) {
        return parsed->authority();
    }
    // An unparsable URL: the text between "//" and the next "/", "?" or "#", without anything
    // before an "@".
    std::string_view rest(url);
    if (const auto slashes = rest.find("//"); slashes != std::string_view::npos) {
        rest.remove_prefix(slashes + 2);
    }
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
        rest.remove_prefix(at + 1);
    }
    return std::string(rest);
}

// The reply body handed to the caller; a failure while reading names the host.
class ReplyStream final : public stream::ByteStream {
public:
    ReplyStream(std::unique_ptr<net::Response> response, std::string host)
        : response_(std::move(response)), host_(std::move(host)) {}

    std::expected<std::size_t, std::string> read(char* buffer, std::size_t size) override {
        auto n = response_->read(buffer, size);
        if (!n) {
            return std::unexpected(fmt::format("{}: {}", host_, n.error()));
        }
        return *n;
    }

private:
    std::unique_ptr<net::Response> response_;
    std::string host_;
};

} // namespace

std::optional<std::uint64_t> retry_after_seconds(std::optional<std::string_view> header) {
    if (!header) {
        return std::nullopt;
    }
    std::string_view text = *header;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text::unsigned_decimal(text);
}

net::Options LiveHttp::settings() {
    net::Options options;
    options.connect_timeout = std::chrono::seconds{15};
    options.read_timeout = std::chrono::seconds{300};
    options.user_agent = "dizazuzaviru/" DIZAZUZAVIRU_VERSION;
    options.max_redirects = 5;
    // Bounds left open by the price file format: a whole offer file may take long, but never for
    // ever, and a peer that stalls or trickles is cut off after a minute.
    options.deadline = std::chrono::minutes{30};
    options.low_speed = net::Options::LowSpeed{};
    return options;
}

LiveHttp LiveHttp::default_(clock::Clock& clock) {
    return LiveHttp(settings(), clock, source_budget);
}

LiveHttp::LiveHttp(net::Options options, clock::Clock& clock, std::optional<clock::Duration> budget)
    : client_(std::move(options)), clock_(&clock), budget_(budget) {}

std::expected<clock::Duration, std::string> source_budget_of(const env::Lookup& env) {
    const auto seconds = env::seconds_setting(
        env, {.name = source_budget_setting,
              .most = most_source_budget_seconds,
              .fallback = std::chrono::duration_cast<std::chrono::seconds>(LiveHttp::source_budget),
              .not_done = "no price was fetched"});
    if (!seconds) {
        return std::unexpected(seconds.error());
    }
    return std::chrono::duration_cast<clock::Duration>(*seconds);
}

std::string timed_out(std::string_view host, clock::Duration budget, std::string_view last) {
    const auto shown = budget.count() % 1000 == 0 ? fmt::format("{} s", budget.count() / 1000)
                                                  : fmt::format("{} ms", budget.count());
    return fmt::format("{} timed out: no usable answer within {} in all, its retries and their "
                       "waits included (last: {})",
                       host, shown, last);
}

std::expected<std::unique_ptr<stream::ByteStream>, std::string>
LiveHttp::get(const std::string& url) {
    const auto host = host_named(url);
    std::string last_failure;
    // Why the last attempt failed, without the host: what a timed-out source reports last.
    std::string last_reason = "no request was sent";
    const auto left = [&]() -> std::optional<clock::Duration> {
        if (!budget_) {
            return std::nullopt;
        }
        return *budget_ - spent_;
    };
    for (int n = 0; n < attempts; ++n) {
        if (const auto remaining = left(); remaining && remaining->count() <= 0) {
            return std::unexpected(timed_out(host, *budget_, last_reason));
        }
        std::uint64_t wait_seconds = 0;
        const auto started = clock_->now();
        auto reply =
            client_.send(net::Request{.method = "GET", .url = url, .answer_within = left()});
        spent_ += std::chrono::duration_cast<clock::Duration>(clock_->now() - started);
        if (!reply) {
            if (reply.error().kind == net::Failure::Kind::refused) {
                // A URL or redirect this client will not take stays refused on every attempt.
                return std::unexpected(fmt::format("{}: {}", host, reply.error().message));
            }
            last_reason = reply.error().message;
            last_failure = fmt::format("{}: {}", host, reply.error().message);
            wait_seconds = std::uint64_t{1} << std::min(n, 3);
        } else {
            const int status = (*reply)->status();
            if (status < 400) {
                return std::make_unique<ReplyStream>(std::move(*reply), host);
            }
            last_reason = fmt::format("HTTP {}", status);
            last_failure = fmt::format("HTTP {} from {}", status, host);
            if (!retryable(status)) {
                return std::unexpected(last_failure);
            }
            const auto asked = retry_after_seconds((*reply)->header("retry-after"));
            wait_seconds = std::min(asked.value_or(std::uint64_t{1} << n), longest_wait_seconds);
            // The body of a reply that is retried is dropped unread.
            reply->reset();
        }
        const clock::Duration wait = std::chrono::seconds{wait_seconds};
        // A wait that would outlast the budget only delays the same answer.
        if (const auto remaining = left(); remaining && wait >= *remaining) {
            return std::unexpected(timed_out(host, *budget_, last_reason));
        }
        clock_->sleep(wait);
        spent_ += wait;
    }
    return std::unexpected(last_failure);
}

} // namespace dizazuzaviru::prices
