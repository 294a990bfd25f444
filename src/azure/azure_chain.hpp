#pragma once

#include "aws/aws_redact.hpp"
#include "azure/azure_credentials.hpp"
#include "base/child.hpp"
#include "base/clock.hpp"
#include "base/env.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dizazuzaviru::azure_chain {

// The sign-in host: AZURE_AUTHORITY_HOST, else the public cloud's.
inline constexpr std::string_view authority_setting = "AZURE_AUTHORITY_HOST";
inline constexpr std::string_view public_authority = "https://login.microsoftonline.com";
// The instance metadata service's root: this setting, else the link-local address every Azure
// machine answers on (plain http, as that service speaks nothing else).
inline constexpr std::string_view metadata_setting = "DIZAZUZAVIRU_AZURE_METADATA_URL";
inline constexpr std::string_view public_metadata = "http://169.254.169.254";

// What a finished program left: whether it was found at all, its exit status (-1 when a
// signal ended it) and the start of its standard output and error; or that it ran past its
// bound and was ended, with every process it started, before it finished (`overran`).
struct ProgramOutput {
    bool found = true;
    int status = 0;
    std::string out;
    std::string err;
    bool overran = false;
};

// Runs argv[0] (looked up on PATH when it holds no "/") with the rest as its arguments, no
// shell between, standard input empty. A failure is a message naming why it could not run.
using Runner =
    std::function<std::expected<ProgramOutput, std::string>(const std::vector<std::string>& argv)>;

// The operating system's: PATH read through `env`, the child given this process's environment
// (the Azure CLI needs its own settings and login cache, as the operator has them) and at most
// `bound` to finish, it and whatever it started that still holds its outputs.
Runner system_runner(env::Lookup env,
                     std::chrono::milliseconds bound = child::default_helper_bound);

// The longest a token may be said to live: a sign-in source's expiry further ahead than this
// (or not after now) is no expiry this chain can rely on.
inline constexpr std::chrono::seconds longest_token_life = std::chrono::days{365};

// What the chain reads: the environment (every variable through `env`, nothing of the
// process's own) and the clock (token expiries). `run` starts the Azure CLI; empty means
// `system_runner(env)`.
struct Settings {
    env::Lookup env;
    clock::Clock& clock;
    Runner run = {};
};

// The default chain of Azure sign-in sources, asked in this order for every scope, the first
// that gives a token winning:
//  1. the environment's client secret: AZURE_TENANT_ID, AZURE_CLIENT_ID and AZURE_CLIENT_SECRET,
//     exchanged at <authority>/<tenant>/oauth2/v2.0/token;
//  2. workload identity: the client assertion in AZURE_FEDERATED_TOKEN_FILE (read again at each
//     exchange, as it is rotated) with AZURE_TENANT_ID and AZURE_CLIENT_ID, at the same endpoint;
//  3. managed identity: IDENTITY_ENDPOINT with IDENTITY_HEADER, else the instance metadata
//     service (`metadata_setting`), AZURE_CLIENT_ID naming a user-assigned identity when set;
//  4. the Azure CLI: `az account get-access-token --output json --scope <scope>`, given
//     `child::helper_bound(env)` to finish (past it, it and all it started are ended and the
//     source fails).
// A source that is not set up passes to the next, and so does a metadata service that does not
// answer or has no identity and a CLI that is missing or not signed in; a source that is set up
// and fails ends the lookup with its reason. When none gives a token the text begins "no
// credential in the chain" and says why each passed. Tokens are kept per scope until
// `azure_credentials::refresh_margin` before they expire; a token whose expiry is not after
// now, or lies more than `longest_token_life` ahead, is refused by its source. No message holds
// a secret, an assertion or a token.
class Chain final : public azure_credentials::Source {
public:
    // Checks the endpoint settings (AZURE_AUTHORITY_HOST, IDENTITY_ENDPOINT, the metadata
    // setting: https, or plain http to a loopback host) and the CLI's bound
    // (`child::helper_bound_setting`), and sends nothing; a refused setting is the message,
    // naming it.
    static std::expected<std::unique_ptr<Chain>, std::string> make(Settings settings);

    Chain(const Chain&) = delete;
    Chain& operator=(const Chain&) = delete;
    ~Chain() override;

    std::expected<azure_credentials::Token, std::string> token(std::string_view scope) override;
    const aws_redact::Redactor& secrets() const override;

private:
    struct Walk;
    explicit Chain(std::unique_ptr<Walk> walk);
    std::unique_ptr<Walk> walk_;
    std::unique_ptr<azure_credentials::Cached> cached_;
};

} // namespace dizazuzaviru::azure_chain
