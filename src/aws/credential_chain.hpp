#pragma once

#include "aws/aws_call.hpp"
#include "aws/aws_credentials.hpp"
#include "base/clock.hpp"
#include "base/env.hpp"
#include "net/net.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dizazuzaviru::credential_chain {

using aws_credentials::Credentials;

// What one credential lookup reads: the environment (variables and, through HOME, the shared
// files) and the clock (expiry checks, session names and the waits of retried STS calls). Both
// are borrowed from the caller; nothing here reads the process's own.
struct Settings {
    env::Lookup env;
    clock::Clock& clock;
    // The region of the STS endpoint (AssumeRole, web identity).
    std::string region = "us-east-1";
    // The HTTP settings of the exchanges with AWS (STS, single sign-on): those of every AWS
    // call, bounded as they are; the metadata services keep shorter ones of their own.
    net::Options http = aws_call::default_options();
};

// Resolves a credential through the standard AWS chain, first source that has one wins:
//  1. the environment: AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN;
//  2. the profile AWS_PROFILE (else "default") of the shared config file (AWS_CONFIG_FILE, else
//     ~/.aws/config, sections "[default]" and "[profile name]") and credentials file
//     (AWS_SHARED_CREDENTIALS_FILE, else ~/.aws/credentials, sections "[name]"; its keys win):
//     static keys; a role (role_arn) assumed through STS AssumeRole from the credential of
//     source_profile (followed profile by profile, a loop refused) or of credential_source
//     (Environment, Ec2InstanceMetadata, EcsContainer), with role_session_name, external_id and
//     duration_seconds where set; credential_process, run without a shell and given
//     `child::helper_bound(env)` to finish (past it, it and all it started are ended and the
//     source fails); single sign-on from the cached login (sso_session or sso_start_url), an
//     expired sso_session login renewed with its cached refresh token and the cache file
//     rewritten; or a web identity token file with its role;
//  3. web identity: AWS_WEB_IDENTITY_TOKEN_FILE with AWS_ROLE_ARN (and AWS_ROLE_SESSION_NAME),
//     exchanged at STS (AWS_ENDPOINT_URL_STS, else AWS_ENDPOINT_URL, else the regional host);
//  4. the container endpoint: AWS_CONTAINER_CREDENTIALS_RELATIVE_URI on 169.254.170.2, or
//     AWS_CONTAINER_CREDENTIALS_FULL_URI (https, or plain http only to loopback or the
//     container hosts 169.254.170.2, 169.254.170.23, [fd00:ec2::23]), with the token of
//     AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE or AWS_CONTAINER_AUTHORIZATION_TOKEN sent only to
//     those hosts;
//  5. instance metadata (IMDSv2 only) at AWS_EC2_METADATA_SERVICE_ENDPOINT, else
//     169.254.169.254, unless AWS_EC2_METADATA_DISABLED is "true".
// A source that is not set up passes to the next; one that is set up and fails ends the
// lookup with its reason. When none has a credential the text begins "no provider in the
// chain" and says why each passed. No message holds a secret, a token or the arguments of a
// credential process.
std::expected<Credentials, std::string> resolve(const Settings& settings);

// Whether any source of the chain is set up (keys in the environment, a named profile or a
// default profile with a credential setting, web identity, a container endpoint, or instance
// metadata not disabled), judged without sending anything. What a source then gives, or why it
// fails, is learnt at the first request.
bool configured(const Settings& settings);

// The chain of a run: resolved at the first request, then kept until shortly before its
// expiration (`aws_credentials::refresh_margin`); a credential without expiry is kept for the
// run. A failed lookup is not kept.
class Chain final : public aws_credentials::Source {
public:
    explicit Chain(Settings settings);
    // Its cache refers back to it: it stays where it was made.
    Chain(const Chain&) = delete;
    Chain& operator=(const Chain&) = delete;
    std::expected<Credentials, std::string> credentials() override;

private:
    Settings settings_;
    aws_credentials::Cached cached_;
};

// What an AssumeRole call asks for.
struct Role {
    std::string arn;
    std::string session_name;
    std::optional<std::string> external_id = std::nullopt;
    // 900 to 43200; none leaves the role's own default.
    std::optional<int> duration_seconds = std::nullopt;
};

// One STS AssumeRole call signed with the source's credential (STS endpoint from the settings'
// environment and region); its failure names the role and STS's code and message.
std::expected<Credentials, std::string>
assume_role(const Settings& settings, aws_credentials::Source& source, const Role& role);

// A role assumed from another source, kept like the chain's credential and assumed again
// shortly before it expires.
class AssumedRole final : public aws_credentials::Source {
public:
    AssumedRole(Settings settings, aws_credentials::Source& source, Role role);
    AssumedRole(const AssumedRole&) = delete;
    AssumedRole& operator=(const AssumedRole&) = delete;
    std::expected<Credentials, std::string> credentials() override;

private:
    Settings settings_;
    aws_credentials::Source& source_;
    Role role_;
    aws_credentials::Cached cached_;
};

// Splits a command line into its arguments as the AWS CLI does on POSIX systems (Python's
// shlex in POSIX mode, no comments): blanks separate words, '...' is literal, "..." keeps
// blanks and takes \ before " and \ only, \ outside quotes takes the next character literally,
// and nothing is expanded. An unclosed quote or a trailing \ is refused; the refusal never
// quotes the line.
std::expected<std::vector<std::string>, std::string> split_command(std::string_view line);

} // namespace dizazuzaviru::credential_chain
