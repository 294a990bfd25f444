#pragma once

#include "provider/provider.hpp"
#include "tapes/recorded_tape.hpp"

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace dizazuzaviru::apply::recorded {

// A provider that passes every operation to the provider it wraps, tapes each call with its
// reply (failures too), and hands the wrapped provider's answer back unchanged. `cloud`,
// `user_data_secrets`, `cloudflare_steps`, `step_names` and `unread` are passed on and never
// taped. Nothing is written to disk while it runs: the command saves `tape()` once its engine
// step has returned.
//
// No secret value reaches a call record: the values handed to `user_data_secrets`, and a
// database password an old plan carries under "pg_password", are kept in memory only to mask
// them wherever they would appear in a key, parameters, reply or the saved plan.
class Recorder final : public provider::Provider {
public:
    // Records around a provider it owns.
    explicit Recorder(std::unique_ptr<provider::Provider> inner);
    // Records around a provider it borrows, which must outlive the recorder.
    explicit Recorder(provider::Provider& inner);

    // A recorder whose calls begin with the tape's, in their order; the tape's header fields
    // are dropped and made afresh by the next `tape()`.
    static Recorder continue_from(Tape tape, std::unique_ptr<provider::Provider> inner);
    static Recorder continue_from(Tape tape, provider::Provider& inner);

    // The tape to save: the wrapped provider's cloud now, the given scenario, recorded_from and
    // plan (null for none), the plan's "token_seed" when it is a text, and a copy of the calls.
    // Secret values in the plan are masked. The recorder is unchanged and goes on taping.
    Tape tape(std::string scenario, std::string recorded_from, const nlohmann::json& plan);

    // The calls taped so far, earlier runs' first.
    const std::vector<Call>& calls() const { return calls_; }

    provider::Cloud cloud() override;
    provider::Result<std::string> create(const resources::Step& step, const nlohmann::json& params,
                                         const std::string& client_token,
                                         const resources::Tags& tags) override;
    provider::Result<std::optional<provider::Found>>
    probe_by_token(resources::Kind kind, const std::string& client_token) override;
    provider::Result<std::string> finish_create(const resources::Step& step,
                                                const nlohmann::json& params,
                                                const std::string& client_token,
                                                const resources::Tags& tags,
                                                const provider::Found& found) override;
    provider::Result<std::optional<provider::Found>> probe_by_id(resources::Kind kind,
                                                                 const std::string& id) override;
    provider::Result<std::vector<provider::Found>>
    probe_by_tag(resources::Kind kind, const std::string& key, const std::string& value) override;
    provider::Result<void> delete_resource(resources::Kind kind, const std::string& id) override;
    provider::Result<std::vector<provider::Found>>
    list_by_tag(const std::string& install_id) override;
    provider::Result<std::optional<provider::Found>>
    adopt(resources::Kind kind, const std::string& id, const resources::Tags& tags) override;
    provider::Result<void> release(resources::Kind kind, const std::string& id,
                                   const resources::Tags& tags) override;
    provider::Result<nlohmann::json> bucket_stats(resources::Kind kind, const std::string& id,
                                                  const std::string& since) override;
    provider::Result<std::optional<std::string>> address_of(resources::Kind kind,
                                                            const std::string& id) override;
    void user_data_secrets(const provider::Secrets& secrets) override;
    void cloudflare_steps(const std::vector<provider::CloudflareStep>& steps) override;
    void step_names(const provider::StepNames& names) override;
    void estates(const provider::Estates& estates) override;
    provider::Result<std::optional<nlohmann::json>> instance_facts(const std::string& id) override;
    provider::Result<void> instance_stop(const std::string& id) override;
    provider::Result<void> instance_start(const std::string& id) override;
    provider::Result<std::optional<std::string>> instance_state(const std::string& id) override;
    provider::Result<provider::BootDiagnostics>
    boot_diagnostics(const std::string& machine_id,
                     const std::optional<std::string>& channel) override;
    provider::Result<std::optional<provider::Validation>>
    certificate_validation(const std::string& id) override;
    std::vector<std::string> unread() override;
    provider::Result<provider::PostInstallOutcome>
    run_after_install(const resources::Step& step, const nlohmann::json& request) override;
    provider::Result<provider::QuotaReading> quota(const quota::QuotaSpec& spec,
                                                   const std::string& region) override;
    provider::Result<std::vector<nlohmann::json>> list_versions(const std::string& bucket,
                                                                const std::string& prefix) override;
    provider::Result<std::string> snapshot_create(const std::string& volume_id,
                                                  const std::string& description,
                                                  const resources::Tags& tags) override;
    provider::Result<std::optional<nlohmann::json>> snapshot_facts(const std::string& id) override;
    provider::Result<std::optional<nlohmann::json>>
    s3_gateway_on_route_table(const std::optional<std::string>& network_id,
                              const std::string& service_name) override;

private:
    // Appends one record: `reply` is the one-member success object, or the failure's text.
    void tape_call(std::string_view call, std::optional<resources::Kind> kind, std::string_view key,
                   nlohmann::json params, nlohmann::json reply);
    template <class T, class Reply>
    void tape_result(std::string_view call, std::optional<resources::Kind> kind,
                     std::string_view key, nlohmann::json params, const provider::Result<T>& result,
                     Reply&& reply);

    std::vector<Call> calls_;
    std::unique_ptr<provider::Provider> owned_;
    provider::Provider* inner_ = nullptr;
    provider::Secrets secrets_;
};

// The reply a failure is taped with: {"error": the failed call's message alone (the operation
// and kind are the call record's), or the whole text of any other provider error}, plus "code"
// when the failed call carried the cloud's error code.
nlohmann::json failure_reply(const provider::ProviderError& error);

} // namespace dizazuzaviru::apply::recorded
