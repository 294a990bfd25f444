#pragma once

#include "provider/quota.hpp"
#include "resources/kinds.hpp"
#include "resources/steps.hpp"
#include "resources/tags.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace dizazuzaviru::apply::provider {

// The cloud a provider builds on; "aws" and "azure" in documents.
enum class Cloud { aws, azure };
std::string_view to_text(Cloud cloud);
std::optional<Cloud> parse_cloud(std::string_view text);

// A resource found at the provider: its provider id, kind and tags.
struct Found {
    std::string id;
    resources::Kind kind = resources::Kind::security_group;
    resources::Tags tags;

    bool operator==(const Found&) const = default;
};

// What a provider reads of a machine that did not come up. A part that could not be read is
// empty, or a sentence saying why.
struct BootDiagnostics {
    // The machine's state as the cloud names it; none when there is no such machine.
    std::optional<std::string> state;
    std::string system_status;
    std::string instance_status;
    std::string console;
    // The last console lines: at most 12, each at most 120 characters.
    std::vector<std::string> console_tail;
    // The run-command channel's registration state; empty when not asked.
    std::string channel;

    bool operator==(const BootDiagnostics&) const = default;
};

// How a script run on a machine ended. The JSON keys are "stdout" and "stderr".
struct PostInstallOutcome {
    std::int64_t exit = 0;
    std::string stdout_text;
    std::string stderr_text;
    // The provider's name of the channel and run, for the log header.
    std::string channel_id;

    bool operator==(const PostInstallOutcome&) const = default;
};

// One service quota as the provider read it; `name` may be empty.
struct QuotaReading {
    double applied = 0;
    double in_use = 0;
    std::string name;

    bool operator==(const QuotaReading&) const = default;
};

// How the text of a replayer's `Unrecorded` error begins.
inline constexpr std::string_view unrecorded_prefix = "recorded provider: unrecorded call ";

// The error of every provider operation. Its text is the whole message.
struct ProviderError {
    // A cloud call failed. `code` is the cloud's error code when it sent one; it is kept apart
    // so tapes and callers can test it, and is already part of `message` where the provider
    // writes it there.
    struct Call {
        std::string op;
        resources::Kind kind = resources::Kind::security_group;
        std::string message;
        std::optional<std::string> code;
        // What the call was about when it was about no resource of one kind (a listing of the
        // whole subscription): named in the text in the kind's place. Empty: the kind is named.
        std::string about = {};

        bool operator==(const Call&) const = default;
    };
    // The tape did not hold the call asked for (only the replayer says this).
    struct Unrecorded {
        std::string call;
        std::string message;

        bool operator==(const Unrecorded&) const = default;
    };
    // The provider cannot do this at all, or could not be set up.
    struct Unavailable {
        std::string message;

        bool operator==(const Unavailable&) const = default;
    };
    std::variant<Call, Unrecorded, Unavailable> value;

    // "{op} {kind}: {message}" ("{op} {about}: {message}" when the call says what it was
    // about), "recorded provider: unrecorded call {call}: {message}" or
    // "provider unavailable: {message}".
    std::string text() const;
    // The case's own message field, without the op, kind or prefix: what a failure reason
    // records.
    const std::string& message() const;
    // The cloud's code of a failed call, when it gave one.
    std::optional<std::string> code() const;
    // Whether a cloud call failed (rather than a missing recording or an unusable provider).
    bool is_call() const { return std::holds_alternative<Call>(value); }

    bool operator==(const ProviderError&) const = default;
};

ProviderError call_error(std::string op, resources::Kind kind, std::string message,
                         std::optional<std::string> code = std::nullopt);
ProviderError unavailable(std::string message);

template <class T> using Result = std::expected<T, ProviderError>;

// Secret answers by name, handed to a provider for the user data it writes and its own calls.
using Secrets = std::map<std::string, std::string>;

// One Cloudflare step (a tunnel or a direct-reach record) of an installation, as the engine
// knows it from the saved plan and the state: the step's id, its client token, the provider ids
// its record holds (its resource, and what a failed rollback left standing), the name of the
// secret answer that its "token" parameter names as its Cloudflare API token, and its "name"
// parameter (a tunnel's planned name, under which with its token's tail it is looked up).
struct CloudflareStep {
    std::string step;
    std::string client_token;
    std::vector<std::string> provider_ids;
    std::string secret;
    std::string name = {};

    bool operator==(const CloudflareStep&) const = default;
};

// The names an installation's saved plan and state give its resources, by kind: each step's
// planned name (its "name" parameter) and the provider ids its record holds (its resource and
// what a failed rollback left standing).
using StepNames = std::map<resources::Kind, std::set<std::string>>;

// Where the store's installations keep their estates, as the engine hands it: the directory in
// which the ZizizOZ executable keeps a shape (c) installation's estate files and each tenant's
// create journal. The store decides where these stand and which names it takes for its
// directories; a provider reads and runs in them and knows nothing else of the store. Each is
// asked when it is needed, so an installation made since the hand-over is among `every`.
struct Estates {
    // The estate directory of an installation; why not (quoting the id) when the install id
    // could not name a directory of the store.
    std::function<std::expected<std::filesystem::path, std::string>(std::string_view install_id)>
        of;
    // Every installation's estate directory, in the order the store lists its installations,
    // whether or not it stands.
    std::function<std::vector<std::filesystem::path>()> every;
    // Nothing when the name may name a directory of the store (a tenant's journal directory in
    // an estate); else why not, quoting it.
    std::function<std::optional<std::string>(std::string_view name)> check_name;
};

// A certificate's DNS validation records: (name, value) pairs.
using Validation = std::vector<std::pair<std::string, std::string>>;

// Everything that touches a cloud goes through this interface: the engine, teardown, census,
// request counting, VM destruction, the plan-time readings, backup, restore and upgrade. Provider
// ids are opaque: what a provider hands out it takes back. One thread calls a provider at a time
// and every operation blocks; operations may change the provider (a recorder appends calls, a
// replayer moves its cursor, a live provider keeps the secrets it was handed).
//
// An operation without a body of the provider's own makes no call, logs nothing and changes
// nothing: it answers "none" or refuses with `ProviderError::Unavailable` naming the missing call.
class Provider {
public:
    virtual ~Provider() = default;

    // The cloud, without a call; never fails.
    virtual Cloud cloud() = 0;
    // Makes the step's resource with its resolved parameters under the client token and tags;
    // returns its provider id. The token is the "dizazuzaviru:token" tag and, where the API takes
    // one, the idempotency token.
    virtual Result<std::string> create(const resources::Step& step, const nlohmann::json& params,
                                       const std::string& client_token,
                                       const resources::Tags& tags) = 0;
    // The resource of this kind made under this client token, if any.
    virtual Result<std::optional<Found>> probe_by_token(resources::Kind kind,
                                                        const std::string& client_token) = 0;
    // Completes a create that an earlier run sent and never recorded, of the resource
    // `probe_by_token` found under the token: a create of several requests (a resource, then its
    // settings or parts) can stop after the first, which already carries the token, and this
    // sends the rest, each safe to repeat, so the result is what one whole create makes. Takes
    // the arguments `create` would have been given and returns the provider id. Default: the
    // found id, with no call, for a provider whose every create is one request.
    virtual Result<std::string> finish_create(const resources::Step& step,
                                              const nlohmann::json& params,
                                              const std::string& client_token,
                                              const resources::Tags& tags, const Found& found);
    // Whether the resource with this id still stands.
    virtual Result<std::optional<Found>> probe_by_id(resources::Kind kind,
                                                     const std::string& id) = 0;
    // Every resource of this kind whose tag `key` has this value.
    virtual Result<std::vector<Found>> probe_by_tag(resources::Kind kind, const std::string& key,
                                                    const std::string& value) = 0;
    // Removes the resource (the interface's "delete").
    virtual Result<void> delete_resource(resources::Kind kind, const std::string& id) = 0;
    // Everything the provider can list under "dizazuzaviru:install" = `install_id`, of every
    // kind it reads; `unread` then names what it could not read.
    virtual Result<std::vector<Found>> list_by_tag(const std::string& install_id) = 0;
    // Writes the ownership tags on a standing resource; none when it does not exist. A network
    // or group that already carries another installation's ownership tags
    // (`resources::other_owner`) keeps them, and is found with the tags it carries.
    virtual Result<std::optional<Found>> adopt(resources::Kind kind, const std::string& id,
                                               const resources::Tags& tags) = 0;
    // Removes the ownership tags from an adopted resource, each only where it carries this
    // installation's value, and none from one that carries another installation's; the
    // resource stays.
    virtual Result<void> release(resources::Kind kind, const std::string& id,
                                 const resources::Tags& tags) = 0;
    // The bucket's objects, bytes and request counts since the time text `since`.
    virtual Result<nlohmann::json> bucket_stats(resources::Kind kind, const std::string& id,
                                                const std::string& since) = 0;
    // The public address of an address or machine resource. Default: none.
    virtual Result<std::optional<std::string>> address_of(resources::Kind kind,
                                                          const std::string& id);
    // Hands over the overlay's secret answers, for user data and the provider's own calls.
    // Default: the secrets are dropped.
    virtual void user_data_secrets(const Secrets& secrets);
    // Names the installation's Cloudflare steps and the secret answer each names as its API
    // token (the values come through `user_data_secrets`). A provider sends a Cloudflare
    // request only with the token of the step whose resource it concerns, lists Cloudflare once
    // per token that these steps name, and sends none when they name none; no secret is ever
    // taken for a token by its name. Before this is called, nothing is known of the steps and
    // nothing is sent to Cloudflare. Default: dropped.
    virtual void cloudflare_steps(const std::vector<CloudflareStep>& steps);
    // Names the installation's resources as its saved plan and state name them. A provider
    // whose cloud lists a kind by name alone, and tells its tags only one request a resource,
    // may read of that kind in `list_by_tag` only what these and the install id name; before
    // this is called, or with no names at all, it reads every one. Default: dropped.
    virtual void step_names(const StepNames& names);
    // Hands over where the store's installations keep their estates. A provider whose tenants'
    // executable keeps its journals there finds them only through these; before this is
    // called it knows of no estate, and refuses what would need one. Default: dropped.
    virtual void estates(const Estates& estates);
    // Zone, state and addresses of a machine; none when unknown. Default: none.
    virtual Result<std::optional<nlohmann::json>> instance_facts(const std::string& id);
    virtual Result<void> instance_stop(const std::string& id);
    virtual Result<void> instance_start(const std::string& id);
    virtual Result<std::optional<std::string>> instance_state(const std::string& id);
    // What can be read of a machine that did not come up; `channel` names the command channel
    // to ask about.
    virtual Result<BootDiagnostics> boot_diagnostics(const std::string& machine_id,
                                                     const std::optional<std::string>& channel) = 0;
    // A certificate's DNS validation records; none while the cloud has not published them.
    virtual Result<std::optional<Validation>> certificate_validation(const std::string& id);
    // Notes on what the last `list_by_tag` could not read. Default: none.
    virtual std::vector<std::string> unread();
    // Runs the request's script on the machine it names and returns once the run has ended.
    virtual Result<PostInstallOutcome> run_after_install(const resources::Step& step,
                                                         const nlohmann::json& request) = 0;
    virtual Result<QuotaReading> quota(const quota::QuotaSpec& spec, const std::string& region);
    // One value per object version under the prefix.
    virtual Result<std::vector<nlohmann::json>> list_versions(const std::string& bucket,
                                                              const std::string& prefix);
    // Starts a snapshot of the volume and returns its id at once.
    virtual Result<std::string> snapshot_create(const std::string& volume_id,
                                                const std::string& description,
                                                const resources::Tags& tags);
    virtual Result<std::optional<nlohmann::json>> snapshot_facts(const std::string& id);
    // The object-store gateway endpoint on the main route table of the network (none: the
    // account's default network), or none when there is no such endpoint.
    virtual Result<std::optional<nlohmann::json>>
    s3_gateway_on_route_table(const std::optional<std::string>& network_id,
                              const std::string& service_name);
};

// The JSON forms of the records, as tapes store replies and failed records store diagnostics:
// one member per field under the field's name, keys sorted; a kind as its text, an absent state
// as null, a float that is not finite as null.
nlohmann::json to_json(const Found& found);
nlohmann::json to_json(const BootDiagnostics& diagnostics);
nlohmann::json to_json(const PostInstallOutcome& outcome);
nlohmann::json to_json(const QuotaReading& reading);

// The readers of those forms. Members of other names are ignored; a member of the wrong type is
// a message naming it.
std::expected<Found, std::string> found_from_json(const nlohmann::json& value);
std::expected<BootDiagnostics, std::string> boot_diagnostics_from_json(const nlohmann::json& value);
std::expected<PostInstallOutcome, std::string>
post_install_outcome_from_json(const nlohmann::json& value);
std::expected<QuotaReading, std::string> quota_reading_from_json(const nlohmann::json& value);

} // namespace dizazuzaviru::apply::provider

namespace dizazuzaviru::apply {

// Seconds since 1970-01-01T00:00:00Z of a time text as the store writes it
// ("2024-03-01T12:00:00Z", blanks around it allowed); none for any other text, for a time
// before 1970 and for one whose fields overflow the arithmetic.
std::optional<std::int64_t> parse_rfc3339_utc(std::string_view text);

} // namespace dizazuzaviru::apply
