#pragma once

#include "azure/azure_arm.hpp"
#include "azure/azure_chain.hpp"
#include "base/clock.hpp"
#include "base/env.hpp"
#include "cloudflare/ingress.hpp"
#include "net/net.hpp"
#include "provider/provider.hpp"
#include "provider/tcp.hpp"
#include "resources/scope.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dizazuzaviru::apply::live_azure {

using provider::Found;
using provider::ProviderError;
template <class T> using Result = provider::Result<T>;

// The seams of the provider; the defaults are the real ones.
struct Options {
    // Name resolution and TCP connects of the readiness wait and probe.
    std::shared_ptr<provider::Tcp> tcp = provider::system_tcp();
    // The HTTP settings of every Resource Manager request.
    net::Options http = azure_arm::default_options();
    // Starts the Azure CLI for the chain's last source; empty: the system's.
    azure_chain::Runner run = {};
};

// A reply of Resource Manager: every HTTP status is one.
using Reply = azure_arm::Reply;

// The api-version of a Resource Manager path (`azure_arm::api_version`).
std::string api_version(std::string_view path);

// A UUID-shaped name derived from a text (`azure_arm::uuid_of`): a role assignment's name from
// its step's client token.
std::string uuid_of(std::string_view text);

// The call failure "{op} {kind}: {message}" and the unavailable failure "provider unavailable:
// {message}".
ProviderError call_err(std::string op, resources::Kind kind, std::string message);
ProviderError unavailable(std::string message);
// The call failure of a refused Resource Manager reply: its message is the reply's error text
// (`azure_arm::error_text`), and the error's code, when Azure's reply names one, is also kept
// apart as the cloud's code, as every provider keeps it for tapes and callers.
ProviderError reply_err(std::string op, resources::Kind kind, const nlohmann::json& body);

// Why a Cloudflare kind cannot be read or removed when no secret of the run gives the token.
inline constexpr std::string_view no_cloudflare_token =
    "no Cloudflare API token: the secret \"<the overlay's token>\" was not handed to this run "
    "(dizazuzaviru apply|teardown|census --answers <needs.json> with overlay_answers.<the "
    "overlay's token>); nothing is done";

// The `$filter` of the subscription listings for one tag, encoded for the query:
// "tagName eq '<key>' and tagValue eq '<value>'" with a quote inside the key or value doubled
// (the literal's own escape), then every blank as "%20", quote as "%27", ":" as "%3A", and "&",
// "#", "+" and "%" percent-encoded too, so no tag text can end the filter, the query or the URL
// early.
std::string tag_filter(std::string_view key, std::string_view value);

// Whether a reply is Resource Manager's own answer that what a request names is not there: a 404
// whose body is its error document, an "error" object naming a code ("ResourceNotFound",
// "ResourceGroupNotFound"). Only that answer says a resource is gone; a 404 from anything between
// (a gateway's page, a body without Resource Manager's error) says nothing of what stands.
bool arm_not_found(const Reply& reply);

// The failure of a 404 that is not Resource Manager's own answer (`arm_not_found`): "HTTP 404
// with <what the body is>, not Resource Manager's error answer; nothing was read from it".
ProviderError not_an_arm_answer(std::string op, resources::Kind kind, const Reply& reply);

// What a DELETE's reply says: done on 2xx or on Resource Manager's own not-found
// (`arm_not_found`); otherwise the call failure `op` of the kind, `not_an_arm_answer` for any
// other 404 and `reply_err` of the body for the rest.
Result<void> delete_answered(std::string op, resources::Kind kind, const Reply& reply);

// Why a listing's reply holds no listing: its body's text was not JSON (`Reply::unread`), or the
// JSON is not an object ("a body that is not a JSON object") or has no "value" array ("a body
// without a \"value\" array"); none when it has one. A listing that reads such a reply as
// empty would say that nothing stands while anything may, so every listing refuses it.
std::optional<std::string> unlisted(const Reply& reply);

// The most pages one listing is read to: a listing that names a next page past it is broken or
// hostile, and fails rather than being walked without end.
inline constexpr int max_listing_pages = 100;

// A resource's tags as read: the members of its "tags" whose values are texts.
resources::Tags tags_of(const nlohmann::json& resource);

// The machine's administrator password, made afresh for every machine request: a fixed prefix
// of four characters that covers the upper-case, digit and symbol classes Azure asks of a Linux
// password, then 32 lower-case hex digits of 16 bytes from the system's secure random source.
// None when that source fails (no password is ever made from anything weaker).
std::optional<std::string> admin_password();

// The live provider of Azure plans over Resource Manager REST requests. Every request goes
// through `arm` (the write guard, the URL and api-version, the bearer token, the reply read),
// blocks the calling thread until its reply or its 120 s deadline, and the provisioning and
// deletion waits sleep on the provider's clock. It keeps nothing between operations but the
// unread notes of the last listing and the secrets of the run. Not copyable: the request layer
// refers to its credential chain.
class LiveAzure final : public provider::Provider {
public:
    // The provider for the installation `install_id`, in this order, the first failure ending it
    // with an unavailable failure and nothing sent: AZURE_SUBSCRIPTION_ID (unset, not UTF-8 or
    // empty: "AZURE_SUBSCRIPTION_ID is unset (the scratch env file sets it)"); the adopted scope
    // (`resources::AzureScope::from_env`, its refusal's text); the credential chain, which asks
    // for no token yet ("no Azure credential in the default chain (az login, the environment, a
    // managed identity): {}"); the Resource Manager endpoint setting.
    static Result<std::unique_ptr<LiveAzure>> make(std::string_view install_id, clock::Clock& clock,
                                                   const env::Lookup& env, Options options = {});

    LiveAzure(const LiveAzure&) = delete;
    LiveAzure& operator=(const LiveAzure&) = delete;
    ~LiveAzure() override;

    const std::string& subscription() const { return subscription_; }
    const std::optional<resources::AzureScope>& scope() const { return scope_; }

    // ---- the request layer ----
    // One request. With an adopted scope, a write (any method but GET) whose path (without its
    // query and, for a whole URL, without the Resource Manager root) begins with
    // "/subscriptions/" in any letter case and lies outside the scope's group, or whose path
    // holds a dot segment ("." or "..", percent-encoded too), is refused before it is sent (an
    // unavailable failure naming the method, the path and the group). Every status is a reply;
    // only a request that got none (no token, no connection, a time-out) fails, unavailable.
    // `hidden` is a secret of the body that a reply must never show back. A request that must
    // not reach Azure twice (a Run Command PUT starts its script) says `net::Repeat::once`, so
    // the HTTP client never sends it again by itself; others go by their method.
    Result<Reply> arm(std::string_view method, std::string_view path,
                      const std::optional<nlohmann::json>& body = std::nullopt,
                      std::string_view hidden = {}, net::Repeat repeat = net::Repeat::by_method);
    // A GET: the body on 200, none on Resource Manager's own not-found (`arm_not_found`), a
    // call failure "GET" of the kind otherwise (a 404 that is not that answer too).
    Result<std::optional<nlohmann::json>> get(resources::Kind kind, std::string_view path);
    // A PUT, then GETs (the first at once, then 5 s apart, at most 120) until the resource's
    // "properties"/"provisioningState" is "Succeeded" or not a text: returns that GET's body.
    // A refused PUT, a state "Failed" or "Canceled" and a resource still provisioning after the
    // last round are call failures labelled `label`.
    Result<nlohmann::json> put(std::string_view label, resources::Kind kind, std::string_view path,
                               const nlohmann::json& body, std::string_view hidden = {});
    // A DELETE (2xx or Resource Manager's own not-found accepted), then GETs (the first at once,
    // then 5 s apart, at most 120) until the resource is gone.
    Result<void> delete_wait(resources::Kind kind, std::string_view path);
    // The message of a failed reply (`azure_arm::error_text`).
    static std::string arm_error(const nlohmann::json& body);
    // The text after the last "/" (the whole id without one; empty after a trailing "/").
    static std::string last_segment(std::string_view id);

    // What the machine's instance view says of it: power state, provisioning and VM agent as
    // boot diagnostics (the channel left empty); a machine that is gone has no state.
    Result<provider::BootDiagnostics> instance_view(const std::string& machine_id);
    // Every resource and resource group of the subscription carrying the tag `key` = `value`:
    // every page of each of the two listings (`list_pages`), resources first, in reply order;
    // resource types the provider does not make are left out, and a virtual network is given as
    // its first subnet's id (the id its create hands out). A page that cannot be read as a
    // listing (`unlisted`, a next page off this Resource Manager, too many pages) is the
    // listing's failure "Resources.list", never a shorter or empty listing.
    Result<std::vector<Found>> list_tag(std::string_view key, std::string_view value);

    // Whether a listing whose first page answers 404 lists something that is gone (the result
    // is none) or fails as a page refused with any other status does.
    enum class Missing { fails, gone };
    // A Resource Manager listing read whole: the "value" elements of the page at `path` and of
    // every page its "nextLink" leads to, in order (a page may be empty and still name a next
    // one). A page answered with another status than 200 fails with `refused` of its reply
    // (after the first page, its message behind "page <n> answered HTTP <status>: "). A page
    // that holds no listing (`unlisted`), a next link that is not a text, one that leads off
    // this provider's Resource Manager (only https to its host, or the same host when that is
    // loopback, is followed), one back to a page already read and a link past
    // `max_listing_pages` fail with `broken` of the reason, "HTTP <status> with <what>" (" on
    // page <n>" after the first), which a caller ends with ", not a listing ...". What earlier
    // pages gave is never handed out alone.
    Result<std::optional<std::vector<nlohmann::json>>>
    list_pages(std::string_view path, Missing missing,
               const std::function<ProviderError(const Reply&)>& refused,
               const std::function<ProviderError(const std::string& reason)>& broken);

    // Completes a create an earlier run sent and never recorded, of the resource found under
    // the step's token: the storage account's settings and the vault's configuration, policy and
    // protection are sent again (each PUT is safe to repeat, the account and the vault with the
    // same bodies as before); every other kind is one request, so the found id is its id.
    Result<std::string> finish_create(const resources::Step& step, const nlohmann::json& params,
                                      const std::string& client_token, const resources::Tags& tags,
                                      const Found& found) override;

    // ---- the provider interface ----
    provider::Cloud cloud() override;
    Result<std::string> create(const resources::Step& step, const nlohmann::json& params,
                               const std::string& client_token,
                               const resources::Tags& tags) override;
    Result<std::optional<Found>> probe_by_token(resources::Kind kind,
                                                const std::string& client_token) override;
    Result<std::optional<Found>> probe_by_id(resources::Kind kind, const std::string& id) override;
    Result<std::vector<Found>> probe_by_tag(resources::Kind kind, const std::string& key,
                                            const std::string& value) override;
    // Removes the resource `id` names; a resource that is gone counts as removed. Most kinds
    // are deleted and awaited (`delete_wait`); a storage account, a blob container and a role
    // assignment take one DELETE; the vault of a backup policy has soft delete switched off,
    // each protected item of its listing (every page) deleted and awaited (60 rounds, 5 s
    // apart) before the next, and then itself deleted and awaited; a readiness id has nothing
    // to remove; the Cloudflare kinds go through the client of the run's token. A resource
    // group is deleted only when its listing shows nothing left in it: deleting a group
    // deletes all it holds, kept data and what others made included, so otherwise it is left
    // standing with a call failure naming what remains (every page of the group's listing
    // read), or naming the page that holds no listing of the group (`list_pages`).
    Result<void> delete_resource(resources::Kind kind, const std::string& id) override;
    // The installation's Azure resources (`list_tag` of "dizazuzaviru:install") and its tunnels
    // and direct records, listed once with each token its Cloudflare steps name
    // (`cloudflare::list_ingress`); when a named token was not handed in, or no steps were
    // named, the unread note says so. A failure lists nothing and leaves the notes as they were.
    Result<std::vector<Found>> list_by_tag(const std::string& install_id) override;
    // Takes a standing resource into the installation. A resource group gets the tags added
    // to its own (`retag_group`), unless it carries another installation's, which it is found
    // with; a storage account, a managed identity and a private endpoint
    // are read and get the tags they hold with the given ones added, a given value replacing
    // one of the same key (the endpoint through the tags resource at its scope, since its own
    // type takes no PATCH); a blob container and a role assignment are only read. Nothing
    // found: none, and nothing written. Any other kind is refused ("adopt", "not a resource a
    // restore plan adopts") with nothing sent.
    Result<std::optional<Found>> adopt(resources::Kind kind, const std::string& id,
                                       const resources::Tags& tags) override;
    // Gives an adopted resource group back: the tags whose values are the given ones are
    // removed from its tag set, the rest kept; a group that is gone, or that carries another
    // installation's tags (`resources::other_owner`), counts as released with nothing sent.
    // Every other kind is refused ("release", "not a standing Azure resource") with nothing
    // sent, since no plan adopts one that teardown could hand back.
    Result<void> release(resources::Kind kind, const std::string& id,
                         const resources::Tags& tags) override;
    // The group at `path` with the tags added (`add`) or those of the same values removed, sent
    // whole in one PATCH: the new tag set, none when the group does not exist (nothing
    // written). A group that carries another installation's tags is left as it stands and its
    // tag set is given back as it is; so is one from which nothing is to be removed.
    Result<std::optional<resources::Tags>> retag_group(std::string_view path,
                                                       const resources::Tags& tags, bool add);
    // The request counts of the storage account `id` since `since` from its Azure Monitor
    // "Transactions" 1-minute totals: the writes (PutBlob, PutBlock, AppendFile, FlushFile)
    // and all of them; no object count or size. A write reading without series gives null and
    // the note that metrics lag; a failed or empty reading of all gives null for it alone.
    // Any other kind is refused ("bucket-stats", "not an Azure object store") unsent.
    Result<nlohmann::json> bucket_stats(resources::Kind kind, const std::string& id,
                                        const std::string& since) override;
    // The address a public IP holds ("properties"/"ipAddress"), none while it has none or once
    // it is gone; no other kind has one. The plan's references to an address (a direct
    // Cloudflare record, say) are read through this.
    Result<std::optional<std::string>> address_of(resources::Kind kind,
                                                  const std::string& id) override;
    // Replaces the run's secrets whole.
    void user_data_secrets(const provider::Secrets& secrets) override;
    // The installation's Cloudflare steps: each probe, delete and listing of a tunnel or a
    // direct record goes only with the token its own step names (`cloudflare::Tokens`).
    void cloudflare_steps(const std::vector<provider::CloudflareStep>& steps) override;
    // The instance view, with the channel "registered" or "not registered" by the VM agent's
    // word when one was asked for ("not read: VM gone" for a machine that is gone).
    Result<provider::BootDiagnostics>
    boot_diagnostics(const std::string& machine_id,
                     const std::optional<std::string>& channel) override;
    // The notes of the last successful listing; sends nothing.
    std::vector<std::string> unread() override;
    // Runs the step's post-install wrapper on the machine "instance" names through a Run
    // Command "dizazuzaviru-<step id without its "post-install-" prefixes>" (80 characters at
    // most) with a time-out of "timeout_seconds" (600 by default, within 1 to 86400): one PUT,
    // then a reading every 5 s on the provider's clock until the command ends or its time-out
    // plus 180 s have passed, then a DELETE of the command whatever the ending. The outcome's
    // output and error carry no value of the run's secrets.
    Result<provider::PostInstallOutcome> run_after_install(const resources::Step& step,
                                                           const nlohmann::json& request) override;

private:
    LiveAzure(std::string subscription, std::string install_id,
              std::optional<resources::AzureScope> scope, clock::Clock& clock, env::Lookup env,
              Options options);

    // The write guard: the refusal of a write outside the scope, none when it may go.
    std::optional<ProviderError> outside_scope(std::string_view method,
                                               std::string_view path) const;

    // The group path "/subscriptions/{}/resourceGroups/{}" of a step's `resource_group`
    // parameter (its last segment is the group's name).
    std::string group_path(const nlohmann::json& params) const;
    // The group's "location" (null when the group or the member is missing); a failed read is
    // the failure.
    Result<nlohmann::json> group_location(const nlohmann::json& params);

    // Before a create's first PUT to `path`, which over a standing resource is an update (its
    // tags and settings rewritten): what stands there is written into only when it carries the
    // step's install, step and token tags (`provider::carries_step_tags`), as a create of the
    // step whose reply was lost left it. Anything else fails the create with `label` and a text
    // that names it (`what`, such as "resource group X") and says it is left untouched; nothing
    // is sent for it. One GET; nothing standing, or a failed read, is said as such.
    Result<void> refuse_standing(std::string_view label, resources::Kind kind,
                                 std::string_view path, const nlohmann::json& tags,
                                 std::string_view what);

    // The create branches, one per family.
    Result<std::string> create_network(resources::Kind kind, const nlohmann::json& params,
                                       const nlohmann::json& tags);
    Result<std::string> create_disk(const nlohmann::json& params, const nlohmann::json& tags);
    Result<std::string> create_machine(const nlohmann::json& params, const nlohmann::json& tags);
    Result<std::string> create_vm_ready(const nlohmann::json& params);
    Result<std::string> create_storage_account(const nlohmann::json& params,
                                               const nlohmann::json& tags);
    Result<std::string> create_blob_container(const nlohmann::json& params);
    Result<std::string> create_backup(const nlohmann::json& params, const nlohmann::json& tags);
    Result<std::string> create_identity(const nlohmann::json& params, const nlohmann::json& tags);
    Result<std::string> create_role_assignment(const nlohmann::json& params,
                                               const std::string& client_token);
    Result<std::string> create_private_endpoint(const nlohmann::json& params,
                                                const nlohmann::json& tags);
    Result<std::string> create_cloudflare(resources::Kind kind, const nlohmann::json& params,
                                          const resources::Tags& tags);
    // A tunnel found by its token from a create that stopped before its ingress and CNAME.
    Result<std::string> finish_cloudflare(resources::Kind kind, const nlohmann::json& params,
                                          const resources::Tags& tags, const Found& found);

    // The branches of `delete_resource` that take more than one request.
    Result<void> delete_group(const std::string& id);
    Result<void> delete_vault(const std::string& id);
    Result<void> delete_cloudflare(resources::Kind kind, const std::string& id);

    // Whether host:port accepts a TCP connection: each resolved address tried in order with a
    // 5 s connect time-out. Never fails.
    bool tcp_answers(std::string_view host, std::uint16_t port);
    // The readiness probe of an id "ready@<host>:<port>".
    std::optional<Found> probe_ready(const std::string& id);

    std::string subscription_;
    std::string install_id_;
    std::vector<std::string> unread_notes_;
    std::optional<resources::AzureScope> scope_;
    provider::Secrets secrets_;
    cloudflare::Tokens cloudflare_;

    clock::Clock& clock_;
    env::Lookup env_;
    Options options_;
    std::unique_ptr<azure_chain::Chain> credential_;
    std::unique_ptr<azure_arm::Client> requests_;
};

// The live Azure provider as the commands hold it.
Result<std::unique_ptr<provider::Provider>>
live_provider(std::string_view install_id, clock::Clock& clock, const env::Lookup& env);

} // namespace dizazuzaviru::apply::live_azure
