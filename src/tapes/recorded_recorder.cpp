/*
 * Wraps another provider and writes down what it answers. An operation goes to `inner_` first,
 * then tape_result turns its value or error into a JSON reply, tape_call masks secrets and appends
 * the call to `calls_`, and the caller gets the result unchanged. `secrets_` grows from
 * user_data_secrets and from passwords found in parameters and plans. Masking happens when a call
 * is taped, so secrets have to be handed over before the calls that may show them. At the end
 * tape() joins the calls with the masked plan.
 */
#include "tapes/recorded_recorder.hpp"

#include <fmt/core.h>

namespace dizazuzaviru::apply::recorded {

using nlohmann::json;
using provider::Found;
using provider::Result;
using resources::Kind;

namespace {

// Finding nothing is an answer and not a failure, so it is taped as null and stays distinct from
// an "error" reply.
json found_json(const std::optional<Found>& found) {
    return found ? provider::to_json(*found) : json(nullptr);
}

json found_list_json(const std::vector<Found>& found) {
    // Starts as an array so that no finds give [] and not null.
    json out = json::array();
    for (const auto& f : found) {
        out.push_back(provider::to_json(f));
    }
    return out;
}

json optional_json(const std::optional<json>& value) {
    return value ? *value : json(nullptr);
}

json text_or_null(const std::optional<std::string>& value) {
    return value ? json(*value) : json(nullptr);
}

// The reply for operations that return no value; tape_result takes it as a function and calls it
// only on success.
json ok() {
    return json{{"ok", true}};
}

} // namespace

// Builds the reply of a failed call. A Call error gives its bare message, plus "code" when it has
// one; other kinds of error give their text() and no code. A Call with the message "busy" and no
// code becomes {"error": "busy"}.
json failure_reply(const provider::ProviderError& error) {
    const auto* call = std::get_if<provider::ProviderError::Call>(&error.value);
    json reply = json{{"error", call != nullptr ? call->message : error.text()}};
    if (call != nullptr && call->code) {
        reply["code"] = *call->code;
    }
    return reply;
}

// Owns the wrapped provider. `inner_` is set from `owned_`, so `owned_` has to be declared before
// it in the class; `inner` must not be null, since the calls go through that pointer.
Recorder::Recorder(std::unique_ptr<provider::Provider> inner)
    : owned_(std::move(inner)), inner_(owned_.get()) {}

// Borrows the provider: `owned_` stays empty, and the caller must keep `inner` alive as long as
// the recorder is used.
Recorder::Recorder(provider::Provider& inner) : inner_(&inner) {}

// Goes on with an earlier tape: its calls come first and new ones follow. Only the calls are taken
// over; scenario, source and plan are given afresh to tape(). Returning the recorder leaves
// `inner_` valid, because moving the owner does not move the provider.
Recorder Recorder::continue_from(Tape tape, std::unique_ptr<provider::Provider> inner) {
    Recorder recorder(std::move(inner));
    recorder.calls_ = std::move(tape.calls);
    return recorder;
}

Recorder Recorder::continue_from(Tape tape, provider::Provider& inner) {
    Recorder recorder(inner);
    recorder.calls_ = std::move(tape.calls);
    return recorder;
}

// Builds a tape from what has been recorded so far. `calls_` is copied and not moved, so recording
// can go on afterwards, and the caller's plan is left alone because learning and masking work on
// the copy.
Tape Recorder::tape(std::string scenario, std::string recorded_from, const json& plan) {
    Tape out;
    out.cloud = std::string(provider::to_text(inner_->cloud()));
    out.scenario = std::move(scenario);
    out.recorded_from = std::move(recorded_from);
    out.plan = plan;
    // Passwords must be learned before masking, or those the plan itself brings would stay
    // readable in it.
    learn_plan_passwords(out.plan, secrets_);
    mask_secrets(out.plan, secrets_);
    if (out.plan.is_object()) {
        // Read from the masked plan, so the tape's seed agrees with the plan beside it. A plan
        // that is no object, or whose seed is missing or no text, leaves `token_seed` as Tape sets
        // it up.
        const auto seed = out.plan.find("token_seed");
        if (seed != out.plan.end() && seed->is_string()) {
            out.token_seed = seed->get<std::string>();
        }
    }
    out.calls = calls_;
    return out;
}

// Masks and appends one call. Key, parameters and reply are all masked, since a secret can show up
// in each: a password sent in the parameters may come back in an error message.
void Recorder::tape_call(std::string_view call, std::optional<Kind> kind, std::string_view key,
                         json params, json reply) {
    // Done while `params` still holds its value, so that passwords arriving with this very call
    // are masked in it too; after the move below there would be nothing to learn from.
    learn_plan_passwords(params, secrets_);
    Call record{std::string(call), kind, mask_secrets(std::string(key), secrets_),
                std::move(params), std::move(reply)};
    mask_secrets(record.params, secrets_);
    mask_secrets(record.reply, secrets_);
    calls_.push_back(std::move(record));
}

// Chooses the reply by outcome: an error is taped through failure_reply, a value through `reply`,
// which shapes it for that operation. Failed calls are thus on the tape too. The result is only
// read, so the caller can still return it.
template <class T, class Reply>
void Recorder::tape_result(std::string_view call, std::optional<Kind> kind, std::string_view key,
                           json params, const Result<T>& result, Reply&& reply) {
    if (!result) {
        tape_call(call, kind, key, std::move(params), failure_reply(result.error()));
        return;
    }
    // Decided at compile time, because a Result<void> has no value to give to `reply`, and a
    // function such as ok takes no argument.
    if constexpr (std::is_void_v<T>) {
        tape_call(call, kind, key, std::move(params), reply());
    } else {
        tape_call(call, kind, key, std::move(params), reply(*result));
    }
}

provider::Cloud Recorder::cloud() {
    return inner_->cloud();
}

// The key is the client token, while the resource goes into the parameters. probe_by_token and
// finish_create use the same key, so the calls of one creation can be matched by it.
Result<std::string> Recorder::create(const resources::Step& step, const json& params,
                                     const std::string& client_token, const resources::Tags& tags) {
    // The provider is asked before anything is written; if it throws, the call is not taped.
    auto result = inner_->create(step, params, client_token, tags);
    tape_result("create", step.kind, client_token,
                json{{"resource", step.id}, {"parameters", params}, {"tags", tags_json(tags)}},
                result, [](const std::string& id) {
                    return json{{"id", id}};
                });
    return result;
}

Result<std::optional<Found>> Recorder::probe_by_token(Kind kind, const std::string& client_token) {
    auto result = inner_->probe_by_token(kind, client_token);
    tape_result("probe-by-token", kind, client_token, nullptr, result,
                [](const std::optional<Found>& f) {
                    return json{{"found", found_json(f)}};
                });
    return result;
}

// Tapes only the id of `found`; the rest of it reaches the provider but not the tape.
Result<std::string> Recorder::finish_create(const resources::Step& step, const json& params,
                                            const std::string& client_token,
                                            const resources::Tags& tags, const Found& found) {
    auto result = inner_->finish_create(step, params, client_token, tags, found);
    tape_result("finish-create", step.kind, client_token,
                json{{"resource", step.id},
                     {"parameters", params},
                     {"tags", tags_json(tags)},
                     {"found", found.id}},
                result, [](const std::string& id) {
                    return json{{"id", id}};
                });
    return result;
}

Result<std::optional<Found>> Recorder::probe_by_id(Kind kind, const std::string& id) {
    auto result = inner_->probe_by_id(kind, id);
    tape_result("probe-by-id", kind, id, nullptr, result, [](const std::optional<Found>& f) {
        return json{{"found", found_json(f)}};
    });
    return result;
}

Result<std::vector<Found>> Recorder::probe_by_tag(Kind kind, const std::string& key,
                                                  const std::string& value) {
    auto result = inner_->probe_by_tag(kind, key, value);
    // Tag key and value become one tape key: "env" and "prod" give "env=prod".
    tape_result("probe-by-tag", kind, fmt::format("{}={}", key, value), nullptr, result,
                [](const std::vector<Found>& f) {
                    return json{{"found", found_list_json(f)}};
                });
    return result;
}

Result<void> Recorder::delete_resource(Kind kind, const std::string& id) {
    auto result = inner_->delete_resource(kind, id);
    tape_result("delete", kind, id, nullptr, result, ok);
    return result;
}

Result<std::vector<Found>> Recorder::list_by_tag(const std::string& install_id) {
    auto result = inner_->list_by_tag(install_id);
    // No kind is taped, because the search goes by install id alone.
    tape_result("list-by-tag", std::nullopt, install_id, nullptr, result,
                [](const std::vector<Found>& f) {
                    return json{{"found", found_list_json(f)}};
                });
    return result;
}

Result<std::optional<Found>> Recorder::adopt(Kind kind, const std::string& id,
                                             const resources::Tags& tags) {
    auto result = inner_->adopt(kind, id, tags);
    tape_result("adopt", kind, id, json{{"tags", tags_json(tags)}}, result,
                [](const std::optional<Found>& f) {
                    return json{{"found", found_json(f)}};
                });
    return result;
}

Result<void> Recorder::release(Kind kind, const std::string& id, const resources::Tags& tags) {
    auto result = inner_->release(kind, id, tags);
    tape_result("release", kind, id, json{{"tags", tags_json(tags)}}, result, ok);
    return result;
}

Result<json> Recorder::bucket_stats(Kind kind, const std::string& id, const std::string& since) {
    auto result = inner_->bucket_stats(kind, id, since);
    tape_result("bucket-stats", kind, id, json{{"since", since}}, result, [](const json& stats) {
        return json{{"stats", stats}};
    });
    return result;
}

Result<std::optional<std::string>> Recorder::address_of(Kind kind, const std::string& id) {
    auto result = inner_->address_of(kind, id);
    tape_result("address-of", kind, id, nullptr, result, [](const std::optional<std::string>& a) {
        return json{{"address", text_or_null(a)}};
    });
    return result;
}

void Recorder::user_data_secrets(const provider::Secrets& secrets) {
    // Kept only to mask the values in what is taped; the hand-over itself is never taped.
    for (const auto& [name, value] : secrets) {
        secrets_[name] = value;
    }
    inner_->user_data_secrets(secrets);
}

void Recorder::cloudflare_steps(const std::vector<provider::CloudflareStep>& steps) {
    // Names only, and what the wrapped provider's own calls go by: passed on, never taped.
    inner_->cloudflare_steps(steps);
}

void Recorder::step_names(const provider::StepNames& names) {
    // What the wrapped provider's listings go by, as the Cloudflare steps are: never taped.
    inner_->step_names(names);
}

void Recorder::estates(const provider::Estates& estates) {
    // Where the wrapped provider's tenants keep their journals: passed on, never taped.
    inner_->estates(estates);
}

Result<std::optional<json>> Recorder::instance_facts(const std::string& id) {
    auto result = inner_->instance_facts(id);
    tape_result("instance-facts", Kind::instance, id, nullptr, result,
                [](const std::optional<json>& f) {
                    return json{{"facts", optional_json(f)}};
                });
    return result;
}

Result<void> Recorder::instance_stop(const std::string& id) {
    auto result = inner_->instance_stop(id);
    tape_result("instance-stop", Kind::instance, id, nullptr, result, ok);
    return result;
}

Result<void> Recorder::instance_start(const std::string& id) {
    auto result = inner_->instance_start(id);
    tape_result("instance-start", Kind::instance, id, nullptr, result, ok);
    return result;
}

Result<std::optional<std::string>> Recorder::instance_state(const std::string& id) {
    auto result = inner_->instance_state(id);
    tape_result("instance-state", Kind::instance, id, nullptr, result,
                [](const std::optional<std::string>& s) {
                    return json{{"state", text_or_null(s)}};
                });
    return result;
}

// Filed under the machine's id; the channel, which may be absent, goes into the parameters.
Result<provider::BootDiagnostics>
Recorder::boot_diagnostics(const std::string& machine_id,
                           const std::optional<std::string>& channel) {
    auto result = inner_->boot_diagnostics(machine_id, channel);
    tape_result("boot-diagnostics", Kind::instance, machine_id,
                boot_diagnostics_call_params(channel), result,
                [](const provider::BootDiagnostics& d) {
                    return json{{"diagnostics", provider::to_json(d)}};
                });
    return result;
}

Result<std::optional<provider::Validation>>
Recorder::certificate_validation(const std::string& id) {
    auto result = inner_->certificate_validation(id);
    tape_result("certificate-validation", Kind::tls_certificate, id, nullptr, result,
                [](const std::optional<provider::Validation>& v) {
                    // Stays null when there is no validation, while a validation without pairs
                    // gives [].
                    json pairs = nullptr;
                    if (v) {
                        pairs = json::array();
                        for (const auto& [name, value] : *v) {
                            // Pairs are kept as two-item arrays and not as object members, so
                            // their order and repeated names survive.
                            pairs.push_back(json::array({name, value}));
                        }
                    }
                    return json{{"validation", pairs}};
                });
    return result;
}

std::vector<std::string> Recorder::unread() {
    return inner_->unread();
}

Result<provider::PostInstallOutcome> Recorder::run_after_install(const resources::Step& step,
                                                                 const json& request) {
    auto result = inner_->run_after_install(step, request);
    tape_result("run-after-install", step.kind, step.id, post_install_call_params(request), result,
                [](const provider::PostInstallOutcome& o) {
                    return json{{"outcome", provider::to_json(o)}};
                });
    return result;
}

// Belongs to no resource kind, so the quota's code is the key, and the region is handed to the
// parameters.
Result<provider::QuotaReading> Recorder::quota(const quota::QuotaSpec& spec,
                                               const std::string& region) {
    auto result = inner_->quota(spec, region);
    tape_result("quota", std::nullopt, spec.code, quota_call_params(spec, region), result,
                [](const provider::QuotaReading& r) {
                    return json{{"reading", provider::to_json(r)}};
                });
    return result;
}

Result<std::vector<json>> Recorder::list_versions(const std::string& bucket,
                                                  const std::string& prefix) {
    auto result = inner_->list_versions(bucket, prefix);
    tape_result("list-versions", Kind::bucket, bucket, json{{"prefix", prefix}}, result,
                [](const std::vector<json>& versions) {
                    return json{{"versions", json(versions)}};
                });
    return result;
}

// The key is the volume the snapshot is made from, although the kind is snapshot; the new
// snapshot's id is in the reply, and snapshot_facts goes by that id.
Result<std::string> Recorder::snapshot_create(const std::string& volume_id,
                                              const std::string& description,
                                              const resources::Tags& tags) {
    auto result = inner_->snapshot_create(volume_id, description, tags);
    tape_result("snapshot-create", Kind::snapshot, volume_id,
                json{{"description", description}, {"tags", tags_json(tags)}}, result,
                [](const std::string& id) {
                    return json{{"id", id}};
                });
    return result;
}

Result<std::optional<json>> Recorder::snapshot_facts(const std::string& id) {
    auto result = inner_->snapshot_facts(id);
    tape_result("snapshot-facts", Kind::snapshot, id, nullptr, result,
                [](const std::optional<json>& f) {
                    return json{{"facts", optional_json(f)}};
                });
    return result;
}

// The service name is the key, and the optional network id goes into the parameters. Finding no
// endpoint is taped as a null "endpoint" and not as an error.
Result<std::optional<json>>
Recorder::s3_gateway_on_route_table(const std::optional<std::string>& network_id,
                                    const std::string& service_name) {
    auto result = inner_->s3_gateway_on_route_table(network_id, service_name);
    tape_result("s3-gateway-on-route-table", Kind::s3_endpoint, service_name,
                s3_gateway_call_params(network_id), result, [](const std::optional<json>& e) {
                    return json{{"endpoint", optional_json(e)}};
                });
    return result;
}

} // namespace dizazuzaviru::apply::recorded
