#pragma once

#include "aws/aws_redact.hpp"
#include "base/clock.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace dizazuzaviru::azure_credentials {

// A bearer token of one scope. Its value is never shown: no message of the Azure modules
// carries it, and nothing there writes it anywhere.
struct Token {
    std::string value;
    clock::TimePoint expires_on;
    // Which source gave it, for people: "environment client secret", "Azure CLI", ...
    std::string source;
};

// How long before its expiry a kept token is asked for again, so that no request travels with a
// token that runs out on the way.
inline constexpr clock::Duration refresh_margin = std::chrono::minutes{5};

// Whether a token may still be sent at `now` without asking again: until `refresh_margin`
// before its expiry.
bool fresh(const Token& token, clock::TimePoint now);

// Where Resource Manager requests take their bearer tokens from. A failure is a message that
// names the source and why it failed, never a secret.
class Source {
public:
    virtual ~Source() = default;
    // A token for the scope ("https://management.azure.com/.default").
    virtual std::expected<Token, std::string> token(std::string_view scope) = 0;
    // Every secret the source has read or handed out so far (client secrets, assertions,
    // tokens): whoever shows a text that came back from a peer cleans it with these first.
    virtual const aws_redact::Redactor& secrets() const = 0;
};

// Keeps the token `fetch` gave for a scope while it is `fresh`, one per scope, and asks again
// after that. A failed fetch is not kept: the next request asks again.
class Cached {
public:
    using Fetch = std::function<std::expected<Token, std::string>(std::string_view scope)>;
    Cached(Fetch fetch, clock::Clock& clock) : fetch_(std::move(fetch)), clock_(clock) {}

    std::expected<Token, std::string> token(std::string_view scope);

private:
    Fetch fetch_;
    clock::Clock& clock_;
    std::map<std::string, Token, std::less<>> kept_;
};

} // namespace dizazuzaviru::azure_credentials
