#pragma once

#include "provider/provider.hpp"

#include <algorithm>
#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace dizazuzaviru::testkit {

// A provider that keeps its resources in memory, for engine and tape tests. It hands out ids
// ("<kind>-<n>", counting from 1 across kinds), keeps each resource's kind, tags, parameters
// and client token, finds resources by token, id and tag (a bucket by its name too, and an
// attachment or association by the ids it joins, "<volume>@<instance>"), refuses the create of a
// bucket whose name stands without the step's tags (as the clouds' look before it does), writes
// the tags it is given when it finishes a create, refuses to delete a volume an attachment still
// holds, takes the delete of what is gone as done (as the clouds'
// deletes do), and answers every operation of the interface. A test can seed
// standing resources, set the answers of the read-only calls, and tell any operation to fail.
//
// Operations are named by their tape call names ("create", "probe-by-id", "delete",
// "list-by-tag", "run-after-install", "quota", ...), which is also the op of the failures it
// returns by default.
class MemoryProvider final : public apply::provider::Provider {
public:
    struct Resource {
        std::string id;
        apply::resources::Kind kind = apply::resources::Kind::security_group;
        apply::resources::Tags tags;
        nlohmann::json params = nlohmann::json::object();
        std::string client_token;
        // "running" or "stopped" for instances; empty otherwise.
        std::string state;
        // False while a create that stopped after its first request owes the rest (its
        // settings); `finish_create` completes it.
        bool finished = true;
    };

    explicit MemoryProvider(apply::provider::Cloud cloud = apply::provider::Cloud::aws);

    // Makes the named operation fail `times` times (every time when none) with `error`, only
    // for `kind` when one is given. The latest instruction for an operation is tried first.
    void fail(std::string op, apply::provider::ProviderError error,
              std::optional<apply::resources::Kind> kind = std::nullopt,
              std::optional<std::size_t> times = 1);
    // The same with a failed call of that op, the kind it was asked about, and the message and
    // the cloud's code given.
    void fail(std::string op, std::string message, std::optional<std::string> code = std::nullopt,
              std::optional<apply::resources::Kind> kind = std::nullopt,
              std::optional<std::size_t> times = 1);

    // What a half-made resource carries to be found by.
    enum class Left {
        // The step's tags and its client token.
        tagged,
        // Its client token alone: no tags (a hosted zone under its caller reference).
        by_token,
        // Neither: only its name or the ids it joins find it (a bucket whose tagging failed).
        untagged,
    };

    // The next `times` creates of the kind make their resource and then fail with the message,
    // as a cloud does when a machine is made but never comes up: the half-made resource stands
    // under the step's tags for the rollback to find, or as `left` says.
    void half_make(apply::resources::Kind kind, std::string message, std::size_t times = 1,
                   Left left = Left::tagged);

    // The next create of the kind stops after its first request, as a process killed between
    // a create's requests does: the resource stands under the step's tags, unfinished, and the
    // call answers that the provider went away (which ends the run at once).
    // With `tagged` false its tags were to come in a later request, and it stands without them
    // (a bucket is made before its tags go on).
    void break_off_create(apply::resources::Kind kind, bool tagged = true);

    // Resources of the kind carry no tags and no token of their own from now on, as a cloud's
    // volume attachments and address associations: no listing or token probe finds them, only
    // their id or the ids they join.
    void tagless(apply::resources::Kind kind);

    // The next listing leaves this resource out, as a listing that has not caught up yet does.
    void hide_from_next_listing(std::string id);

    // Every look-up by id of this resource answers that it is not there while it stands and is
    // listed, as a look-up misread by a provider would (an empty string lifts it).
    void absent_to_probes(std::string id);

    // Makes the named operation fail once on its `nth` call from now (1 is the next call).
    void fail_on_call(std::string op, std::size_t nth, std::string message);

    // A resource standing outside any run (for adoption, foreign resources, teardown).
    Resource& seed(apply::resources::Kind kind, std::string id, apply::resources::Tags tags = {});

    // Answers of the read-only calls.
    void set_quota(const std::string& code, apply::provider::QuotaReading reading);
    void set_versions(const std::string& bucket, std::vector<nlohmann::json> versions);
    void set_s3_gateway(std::optional<nlohmann::json> endpoint);
    void set_unread(std::vector<std::string> notes);
    void set_outcome(const std::string& step_id, apply::provider::PostInstallOutcome outcome);
    void set_validation(const std::string& certificate_id, apply::provider::Validation pairs);
    // The console text boot diagnostics report for every machine (what it printed at boot).
    void set_console(std::string text);

    const std::map<std::string, Resource>& resources() const { return resources_; }
    const Resource* find(const std::string& id) const;
    // Every operation asked for, by its call name, in order (the three untaped ones included).
    const std::vector<std::string>& calls() const { return calls_; }
    // The secrets handed over, as the provider keeps them for user data.
    const apply::provider::Secrets& secrets() const { return secrets_; }
    // The Cloudflare steps last named, none before any were. Kept apart from calls(): naming
    // them asks the cloud nothing.
    const std::optional<std::vector<apply::provider::CloudflareStep>>& cloudflare_named() const {
        return cloudflare_;
    }
    // Every create call's client token, in order (a repeated token is a second create).
    const std::vector<std::string>& create_tokens() const { return create_tokens_; }
    // The resources whose "dizazuzaviru:install" tag is the install id.
    std::vector<Resource> under_install(const std::string& install_id) const;
    // The requests run_after_install was given, in order.
    const std::vector<nlohmann::json>& requests() const { return requests_; }

    apply::provider::Cloud cloud() override;
    apply::provider::Result<std::string> create(const apply::resources::Step& step,
                                                const nlohmann::json& params,
                                                const std::string& client_token,
                                                const apply::resources::Tags& tags) override;
    apply::provider::Result<std::optional<apply::provider::Found>>
    probe_by_token(apply::resources::Kind kind, const std::string& client_token) override;
    // Completes the found resource with the parameters given (no failure unless told).
    apply::provider::Result<std::string>
    finish_create(const apply::resources::Step& step, const nlohmann::json& params,
                  const std::string& client_token, const apply::resources::Tags& tags,
                  const apply::provider::Found& found) override;
    apply::provider::Result<std::optional<apply::provider::Found>>
    probe_by_id(apply::resources::Kind kind, const std::string& id) override;
    apply::provider::Result<std::vector<apply::provider::Found>>
    probe_by_tag(apply::resources::Kind kind, const std::string& key,
                 const std::string& value) override;
    apply::provider::Result<void> delete_resource(apply::resources::Kind kind,
                                                  const std::string& id) override;
    apply::provider::Result<std::vector<apply::provider::Found>>
    list_by_tag(const std::string& install_id) override;
    apply::provider::Result<std::optional<apply::provider::Found>>
    adopt(apply::resources::Kind kind, const std::string& id,
          const apply::resources::Tags& tags) override;
    apply::provider::Result<void> release(apply::resources::Kind kind, const std::string& id,
                                          const apply::resources::Tags& tags) override;
    apply::provider::Result<nlohmann::json> bucket_stats(apply::resources::Kind kind,
                                                         const std::string& id,
                                                         const std::string& since) override;
    apply::provider::Result<std::optional<std::string>> address_of(apply::resources::Kind kind,
                                                                   const std::string& id) override;
    void user_data_secrets(const apply::provider::Secrets& secrets) override;
    void cloudflare_steps(const std::vector<apply::provider::CloudflareStep>& steps) override;
    apply::provider::Result<std::optional<nlohmann::json>>
    instance_facts(const std::string& id) override;
    apply::provider::Result<void> instance_stop(const std::string& id) override;
    apply::provider::Result<void> instance_start(const std::string& id) override;
    apply::provider::Result<std::optional<std::string>>
    instance_state(const std::string& id) override;
    apply::provider::Result<apply::provider::BootDiagnostics>
    boot_diagnostics(const std::string& machine_id,
                     const std::optional<std::string>& channel) override;
    apply::provider::Result<std::optional<apply::provider::Validation>>
    certificate_validation(const std::string& id) override;
    std::vector<std::string> unread() override;
    apply::provider::Result<apply::provider::PostInstallOutcome>
    run_after_install(const apply::resources::Step& step, const nlohmann::json& request) override;
    apply::provider::Result<apply::provider::QuotaReading>
    quota(const apply::quota::QuotaSpec& spec, const std::string& region) override;
    apply::provider::Result<std::vector<nlohmann::json>>
    list_versions(const std::string& bucket, const std::string& prefix) override;
    apply::provider::Result<std::string>
    snapshot_create(const std::string& volume_id, const std::string& description,
                    const apply::resources::Tags& tags) override;
    apply::provider::Result<std::optional<nlohmann::json>>
    snapshot_facts(const std::string& id) override;
    apply::provider::Result<std::optional<nlohmann::json>>
    s3_gateway_on_route_table(const std::optional<std::string>& network_id,
                              const std::string& service_name) override;

private:
    struct Fault {
        std::string op;
        std::optional<apply::resources::Kind> kind;
        // The failure as given; without one, a failed call of the op and the call's kind.
        std::optional<apply::provider::ProviderError> error;
        std::string message;
        std::optional<std::string> code;
        std::optional<std::size_t> left;
        // Matching calls to let pass before the fault applies.
        std::size_t skip = 0;
    };

    // Notes the call and gives the failure it was told to make, if any.
    std::optional<apply::provider::ProviderError>
    enter(const std::string& op, std::optional<apply::resources::Kind> kind = std::nullopt);
    std::string next_id(apply::resources::Kind kind);
    apply::provider::Found found(const Resource& r) const;
    Resource* lookup(apply::resources::Kind kind, const std::string& id);

    apply::provider::Cloud cloud_;
    std::map<std::string, Resource> resources_;
    std::vector<Fault> faults_;
    std::vector<std::string> calls_;
    std::vector<nlohmann::json> requests_;
    apply::provider::Secrets secrets_;
    std::optional<std::vector<apply::provider::CloudflareStep>> cloudflare_;
    std::map<std::string, apply::provider::QuotaReading> quotas_;
    std::map<std::string, std::vector<nlohmann::json>> versions_;
    std::optional<nlohmann::json> s3_gateway_;
    std::vector<std::string> unread_;
    std::map<std::string, apply::provider::PostInstallOutcome> outcomes_;
    std::map<std::string, apply::provider::Validation> validations_;
    std::optional<std::string> console_;
    std::size_t counter_ = 0;
    std::vector<std::string> create_tokens_;
    struct HalfMade {
        std::string message;
        std::size_t times = 1;
        Left left = Left::tagged;
    };
    std::map<apply::resources::Kind, HalfMade> half_made_;
    std::vector<std::pair<apply::resources::Kind, bool>> broken_off_;
    std::vector<apply::resources::Kind> tagless_;
    std::vector<std::string> hidden_;
    std::string absent_to_probes_;
};

// How many of the calls the provider was asked were `op` ("delete", "list-by-tag").
inline long calls_of(const MemoryProvider& cloud, const std::string& op) {
    return std::count(cloud.calls().begin(), cloud.calls().end(), op);
}

} // namespace dizazuzaviru::testkit
