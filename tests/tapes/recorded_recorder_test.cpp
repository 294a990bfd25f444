/*
 * Checks a recorder that wraps a provider, passes calls through to it and tapes them with their
 * kind, key, parameters and reply. Each test wraps an in-memory provider or a stub, makes calls
 * through the recorder, and compares what was taped with what the caller got and what the wrapped
 * provider saw. The cases cover successes, failures, operations that leave no call on the tape,
 * continuing an earlier tape, and keeping secret values out of the saved file.
 */
#include "provider/quota.hpp"
#include "resources/tags.hpp"
#include "support/memory_provider.hpp"
#include "support/tempdir.hpp"
#include "tapes/recorded_recorder.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::recorded::recorded_recorder_test {
namespace {

using nlohmann::json;
using resources::Kind;
using testkit::MemoryProvider;

// Sets just the id, kind and parameters; the other fields of the step keep their defaults.
resources::Step step(std::string id, Kind kind, json params = json::object()) {
    resources::Step s;
    s.id = std::move(id);
    s.kind = kind;
    s.params = std::move(params);
    return s;
}

// Makes one call of each of six sorts and then checks the taped entries by index, so the order of
// the calls here has to match the order of the checks below.
TEST(Recorder, TapesEachCallAsTheCallTableSays) {
    MemoryProvider memory;
    Recorder recorder(memory);
    const auto box = step("box", Kind::instance);
    const auto tags = resources::tags("zizizoz-1a2b3c", "box", "tok-box");
    const auto id = recorder.create(box, json{{"size", 22}}, "tok-box", tags).value();
    // This finds the instance created just above, whose tags name "box" as its resource; the taped
    // reply must therefore hold one match.
    ASSERT_TRUE(recorder.probe_by_tag(Kind::instance, "dizazuzaviru:resource", "box").has_value());
    ASSERT_TRUE(recorder.quota(quota::quota_table()[0], "eu-west-1").has_value());
    // The request has no idempotency key, and its script body is a marker that is searched for in
    // the taped parameters.
    const json request = {{"instance", id},        {"script", "echo SCRIPT-BODY"},
                          {"script_sha256", "ab"}, {"secret_args", {"db"}},
                          {"answers", {{"x", 1}}}, {"timeout_seconds", 600}};
    ASSERT_TRUE(recorder.run_after_install(step("post", Kind::post_install), request).has_value());
    ASSERT_TRUE(recorder.boot_diagnostics(id, std::nullopt).has_value());
    ASSERT_TRUE(recorder.certificate_validation("cert-none").has_value());

    const auto& calls = recorder.calls();
    // The six are create, the tag probe, the quota, the post-install run, the boot diagnostics and
    // the certificate validation. A fatal check is needed, since the lines below index up to 5.
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[0].call, "create");
    EXPECT_EQ(calls[0].kind, Kind::instance);
    EXPECT_EQ(calls[0].key, "tok-box");
    // The comparison is on the dumped text, where nlohmann::json puts object keys in sorted order:
    // parameters, resource, tags. The idempotency token is not among the parameters, as it is
    // already the call's key.
    EXPECT_EQ(calls[0].params.dump(),
              R"({"parameters":{"size":22},"resource":"box","tags":{"dizazuzaviru:install":)"
              R"("zizizoz-1a2b3c","dizazuzaviru:resource":"box","dizazuzaviru:token":"tok-box"}})");
    EXPECT_EQ(calls[0].reply, (json{{"id", id}}));

    // A tag probe is keyed by the tag's name and value joined with "=", which leaves nothing for
    // the parameters, so they are null.
    EXPECT_EQ(calls[1].key, "dizazuzaviru:resource=box");
    EXPECT_TRUE(calls[1].params.is_null());
    EXPECT_EQ(calls[1].reply["found"].size(), 1u);

    EXPECT_EQ(calls[2].call, "quota");
    // A quota belongs to no resource kind, so the kind is empty; the quota's code is the key, and
    // the region and service go into the parameters.
    EXPECT_EQ(calls[2].kind, std::nullopt);
    EXPECT_EQ(calls[2].key, "L-1216C47A");
    EXPECT_EQ(calls[2].params.dump(), R"({"region":"eu-west-1","service":"ec2"})");

    EXPECT_EQ(calls[3].call, "run-after-install");
    EXPECT_EQ(calls[3].kind, Kind::post_install);
    EXPECT_EQ(calls[3].key, "post");
    // The taped parameters are not a copy of the request: the missing idempotency key is written
    // as an explicit null, and the script's text is left out.
    EXPECT_EQ(calls[3].params.size(), 6u);
    EXPECT_TRUE(calls[3].params["idempotency_key"].is_null());
    EXPECT_EQ(calls[3].params.dump().find("SCRIPT-BODY"), std::string::npos);
    EXPECT_EQ(calls[3].reply["outcome"]["stdout"], "ran post\n");

    // An absent channel is taped as null rather than dropped.
    EXPECT_EQ(calls[4].params.dump(), R"({"channel":null})");
    EXPECT_EQ(calls[4].reply["diagnostics"]["state"], "running");
    EXPECT_EQ(calls[5].kind, Kind::tls_certificate);
    // A certificate without validation data is a success with a null reply, not an error.
    EXPECT_TRUE(calls[5].reply["validation"].is_null());
}

TEST(Recorder, TapesFailuresAndHandsThemBackUnchanged) {
    MemoryProvider memory;
    // Two forms of failure are set up: one with a message and a code, and one that is a ready-made
    // "unavailable" error.
    memory.fail("delete", "disk busy", "VolumeInUse");
    memory.fail("list-by-tag", provider::unavailable("the listing is down"));
    Recorder recorder(memory);

    auto deleted = recorder.delete_resource(Kind::data_volume, "vol-1");
    ASSERT_FALSE(deleted.has_value());
    // The caller sees the operation and kind in front of the message, while the tape below holds
    // the bare "disk busy" with the code beside it.
    EXPECT_EQ(deleted.error().text(), "delete data-volume: disk busy");
    EXPECT_EQ(deleted.error().code(), "VolumeInUse");

    auto listed = recorder.list_by_tag("zizizoz-1a2b3c");
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().text(), "provider unavailable: the listing is down");

    ASSERT_EQ(recorder.calls().size(), 2u);
    EXPECT_EQ(recorder.calls()[0].reply, (json{{"error", "disk busy"}, {"code", "VolumeInUse"}}));
    // An unavailable error keeps its prefix on the tape, and with no code to record the reply has
    // no "code" entry at all.
    EXPECT_EQ(recorder.calls()[1].reply,
              (json{{"error", "provider unavailable: the listing is down"}}));
}

// A provider that reads no quotas: the interface's own refusal.
class NoQuotas final : public provider::Provider {
public:
    // The one override whose answer the test checks, through the cloud named in the tape's header.
    // The rest give empty or fixed successes, and quota is not overridden, so the base class
    // answers it.
    provider::Cloud cloud() override { return provider::Cloud::azure; }
    provider::Result<std::string> create(const resources::Step&, const json&, const std::string&,
                                         const resources::Tags&) override {
        return "id";
    }
    provider::Result<std::optional<provider::Found>> probe_by_token(Kind,
                                                                    const std::string&) override {
        return std::nullopt;
    }
    provider::Result<std::optional<provider::Found>> probe_by_id(Kind,
                                                                 const std::string&) override {
        return std::nullopt;
    }
    provider::Result<std::vector<provider::Found>> probe_by_tag(Kind, const std::string&,
                                                                const std::string&) override {
        return std::vector<provider::Found>{};
    }
    provider::Result<void> delete_resource(Kind, const std::string&) override { return {}; }
    provider::Result<std::vector<provider::Found>> list_by_tag(const std::string&) override {
        return std::vector<provider::Found>{};
    }
    provider::Result<std::optional<provider::Found>> adopt(Kind, const std::string&,
                                                           const resources::Tags&) override {
        return std::nullopt;
    }
    provider::Result<void> release(Kind, const std::string&, const resources::Tags&) override {
        return {};
    }
    provider::Result<json> bucket_stats(Kind, const std::string&, const std::string&) override {
        return json::object();
    }
    provider::Result<provider::BootDiagnostics>
    boot_diagnostics(const std::string&, const std::optional<std::string>&) override {
        return provider::BootDiagnostics{};
    }
    provider::Result<provider::PostInstallOutcome> run_after_install(const resources::Step&,
                                                                     const json&) override {
        return provider::PostInstallOutcome{};
    }
};

TEST(Recorder, TapesAnUnavailableProvidersWholeMessage) {
    // The recorder is handed ownership of its provider here, where the other tests pass one that
    // they keep and inspect afterwards.
    Recorder recorder(std::make_unique<NoQuotas>());
    ASSERT_FALSE(recorder.quota(quota::quota_table()[0], "westeurope").has_value());
    ASSERT_EQ(recorder.calls().size(), 1u);
    // The reply must hold the full text of the refusal, including the quota's service and code and
    // the reason it was not read.
    EXPECT_EQ(recorder.calls()[0].reply,
              (json{{"error", "provider unavailable: this provider reads no service quota (ec2 "
                              "L-1216C47A not read: Microsoft.Compute/usages is NOT READ by this "
                              "DizazUZAviru)"}}));
    EXPECT_EQ(recorder.tape("s", "r", nullptr).cloud, "azure");
}

TEST(Recorder, PassesTheUntapedOperationsOnWithoutTapingThem) {
    MemoryProvider memory;
    // Gives the provider something to report, so that the unread list seen through the recorder
    // can be told from an empty default.
    memory.set_unread({"tunnel: not read"});
    Recorder recorder(memory);
    EXPECT_EQ(recorder.cloud(), provider::Cloud::aws);
    recorder.user_data_secrets({{"cf_token", "tok-SECRET"}});
    const std::vector<provider::CloudflareStep> steps = {
        {"overlay-web", "zizizoz-1a2b3c-web", {"acc/t-1"}, "cf_token"}};
    recorder.cloudflare_steps(steps);
    EXPECT_EQ(recorder.unread(), std::vector<std::string>{"tunnel: not read"});
    // Four operations have gone through by now, and none of them may have left an entry.
    EXPECT_TRUE(recorder.calls().empty());
    EXPECT_EQ(memory.secrets().at("cf_token"), "tok-SECRET");
    EXPECT_EQ(memory.cloudflare_named(), steps);
    // The in-memory provider's own log shows that calls reached it; the steps handed over do not
    // appear there, so they are checked through cloudflare_named() instead.
    EXPECT_EQ(memory.calls(), (std::vector<std::string>{"cloud", "user-data-secrets", "unread"}));
    EXPECT_TRUE(recorder.tape("s", "r", nullptr).calls.empty());
}

TEST(Recorder, AContinuedTapeKeepsItsCallsFirstAndTakesTheNewHeader) {
    Tape earlier;
    // Cloud, scenario, origin and seed all differ from what the continued recording will have, so
    // a header value carried over by mistake would show.
    earlier.cloud = "azure";
    earlier.scenario = "old";
    earlier.recorded_from = "live 2020-01-01T00:00:00Z";
    earlier.plan = json{{"install_id", "zizizoz-1a2b3c"}, {"token_seed", "old-seed"}};
    earlier.token_seed = "old-seed";
    for (int i = 0; i < 12; ++i) {
        earlier.calls.push_back(Call{"probe-by-id", Kind::bucket, "b-" + std::to_string(i), nullptr,
                                     json{{"found", nullptr}}});
    }
    MemoryProvider memory;
    // The earlier tape is compared with the result further down, so continuing from it must leave
    // it as it was.
    auto recorder = Recorder::continue_from(earlier, memory);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(recorder.probe_by_id(Kind::instance, "new-" + std::to_string(i)).has_value());
    }
    // The seed is a number here and text in the earlier tape, so the check below also shows that
    // "old-seed" is not carried over.
    const json plan = {{"install_id", "zizizoz-1a2b3c"}, {"token_seed", 7}};
    const Tape tape = recorder.tape("new", "live 2026-01-01T00:00:00Z", plan);
    // Twelve earlier calls and three new ones make 15; the new ones start at index 12.
    ASSERT_EQ(tape.calls.size(), 15u);
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(tape.calls[i], earlier.calls[i]);
    }
    EXPECT_EQ(tape.calls[12].key, "new-0");
    // The cloud comes from the provider now wrapped, not from the earlier tape, which said
    // "azure".
    EXPECT_EQ(tape.cloud, "aws");
    EXPECT_EQ(tape.scenario, "new");
    EXPECT_EQ(tape.plan, plan);
    EXPECT_EQ(tape.token_seed, std::nullopt); // the new plan's seed is no text

    // Asking for the tape changes nothing, and taping goes on.
    EXPECT_EQ(recorder.tape("new", "live 2026-01-01T00:00:00Z", plan), tape);
    ASSERT_TRUE(recorder.probe_by_id(Kind::instance, "later").has_value());
    // The 15 calls so far and this one.
    EXPECT_EQ(recorder.calls().size(), 16u);
}

// Sends a token and a password through many of the places a tape records, then searches the saved
// file for both. The token is announced through user_data_secrets; the password never is, and
// appears only under user_data_vars, in the answers, in the script's outcome and in the plan.
TEST(Recorder, NoSecretReachesATape) {
    const std::string token = "cf-SECRET-token-0123456789";
    const std::string password = "pg-SECRET-password-42";
    MemoryProvider memory;
    // Both values come back in the provider's own output, so replies need masking as well as
    // parameters.
    memory.set_outcome("post", provider::PostInstallOutcome{0, "token is " + token + "\n",
                                                            "password " + password, "run-1"});
    // An error message can carry a secret too, and failures are taped like any other reply.
    memory.fail("delete", "refused for " + token);
    Recorder recorder(memory);
    recorder.user_data_secrets({{"cloudflare_token", token}});
    // "cf_token" is the name of a secret and not its value.
    const json params = {{"user_data_vars", {{"pg_password", password}}}, {"token", "cf_token"}};
    const auto id =
        recorder.create(step("box", Kind::instance), params, "tok-box", {{"note", token}}).value();
    const json request = {{"instance", id},
                          {"script", "echo " + token},
                          {"args", {token}},
                          {"answers", {{"pg_password", password}}},
                          {"secret_args", {"cloudflare_token"}}};
    ASSERT_TRUE(recorder.run_after_install(step("post", Kind::post_install), request).has_value());
    ASSERT_FALSE(recorder.delete_resource(Kind::instance, id).has_value());
    // Here the token is the id looked up, which puts it in the call's key.
    ASSERT_TRUE(recorder.probe_by_id(Kind::instance, token).has_value());

    // The wrapped provider got everything unmasked.
    EXPECT_EQ(memory.requests().at(0)["script"], "echo " + token);
    EXPECT_EQ(memory.find(id)->params["user_data_vars"]["pg_password"], password);

    testkit::TempDir dir;
    // The plan is saved in the tape's header, so its copy of the password must be masked there as
    // well.
    const json plan = {
        {"install_id", "zizizoz-1a2b3c"},
        {"resources", {{{"parameters", {{"user_data_vars", {{"pg_password", password}}}}}}}}};
    ASSERT_TRUE(recorder.tape("t", "r", plan).save(dir / "t.json").has_value());
    const std::string text = testkit::slurp(dir / "t.json");
    EXPECT_EQ(text.find(token), std::string::npos) << text;
    EXPECT_EQ(text.find(password), std::string::npos) << text;
    // Only the secret part of a text is replaced; the words around it stay, so the tape remains
    // readable.
    EXPECT_NE(text.find("token is (secret)"), std::string::npos);
    EXPECT_NE(text.find("\"cloudflare_token\""), std::string::npos); // names stay
}

} // namespace
} // namespace dizazuzaviru::apply::recorded::recorded_recorder_test
