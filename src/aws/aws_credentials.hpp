#pragma once

#include "base/clock.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace dizazuzaviru::aws_credentials {

// An AWS credential. The secret and the session token are never shown: no message of the AWS
// modules carries them, and nothing there writes them anywhere.
struct Credentials {
    std::string access_key_id;
    std::string secret_access_key;
    // Empty for a long-term access key.
    std::string session_token;
    // None for a credential that does not expire (long-term keys).
    std::optional<clock::TimePoint> expiration;
    // Which source gave it, for people: "environment", "profile \"dev\"", ...
    std::string source;
};

// How long before its expiration a kept credential is fetched again, so that no request is
// signed with one that runs out while the request travels.
inline constexpr clock::Duration refresh_margin = std::chrono::minutes{5};

// Whether a credential may still be used at `now` without fetching it again: one without an
// expiration always, one with an expiration until `refresh_margin` before it.
bool fresh(const Credentials& credentials, clock::TimePoint now);

// Where a signed call takes its credential from. A failure is a message that names the source
// and why it failed, never a secret.
class Source {
public:
    virtual ~Source() = default;
    virtual std::expected<Credentials, std::string> credentials() = 0;
};

// Always the same credential (tests, and the source of an assumed role once resolved).
class Fixed final : public Source {
public:
    explicit Fixed(Credentials credentials) : credentials_(std::move(credentials)) {}
    std::expected<Credentials, std::string> credentials() override { return credentials_; }

private:
    Credentials credentials_;
};

// No credential at all: every request for one fails with `why`. For calls that are sent
// unsigned.
class None final : public Source {
public:
    explicit None(std::string why) : why_(std::move(why)) {}
    std::expected<Credentials, std::string> credentials() override { return std::unexpected(why_); }

private:
    std::string why_;
};

// Keeps the credential that `fetch` gave for as long as it is `fresh`, and fetches again after
// that. A fetch that fails is not kept: the next request fetches again; while the kept one has
// not actually expired it is still handed out when a fetch within the margin fails.
class Cached final : public Source {
public:
    using Fetch = std::function<std::expected<Credentials, std::string>()>;
    Cached(Fetch fetch, clock::Clock& clock) : fetch_(std::move(fetch)), clock_(clock) {}

    std::expected<Credentials, std::string> credentials() override;

private:
    Fetch fetch_;
    clock::Clock& clock_;
    std::optional<Credentials> kept_;
};

} // namespace dizazuzaviru::aws_credentials
