// What every implementation of the provider interface does alike, as one table of behaviours run
// against each: the in-memory provider, the recorder around it, the replayer of what the recorder
// taped, the live AWS provider against moto and the live Azure provider against its fake. The
// engine relies on exactly these answers (a token finds what a stopped run made, a repeated
// create makes no twin, a gone resource counts as deleted, the listing holds this install's and
// nothing else, release keeps the resource, a half-made create is finished, what a create of any
// kind made is held by its step's record alone), so a provider is not done until it passes them
// all.
//
// An implementation is one `Implementation`: its name and how it runs a behaviour on a
// `Subject` of its own. Where providers truly differ (a kind one cloud refuses, the form a
// replayed failure takes) the subject says so in its own answers, never by skipping.
//
// The peer-backed instantiations carry the peer in their prefix (LiveAwsAgainstMoto/...,
// LiveAzureAgainstAzureFake/...), so that each runs as one process sharing one started peer, in
// the system run; the others run in the library run.

#include "apply/ownership.hpp"
#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/text.hpp"
#include "cloudflare/cloudflare.hpp"
#include "live_aws/live_aws.hpp"
#include "live_azure/live_azure.hpp"
#include "provider/provider.hpp"
#include "provider/quota.hpp"
#include "provider/standing.hpp"
#include "resources/kinds.hpp"
#include "resources/steps.hpp"
#include "resources/tags.hpp"
#include "support/aws_harness.hpp"
#include "support/azure_fake.hpp"
#include "support/cloudflare_fake.hpp"
#include "support/held_port.hpp"
#include "support/http_fake.hpp"
#include "support/kill_proxy.hpp"
#include "support/memory_provider.hpp"
#include "support/operator_tunnel.hpp"
#include "support/peers.hpp"
#include "support/tunnel_cname.hpp"
#include "tapes/recorded_recorder.hpp"
#include "tapes/recorded_replay.hpp"

#include <algorithm>
#include <exception>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace dizazuzaviru::apply::provider::conformance_test {
namespace {

using nlohmann::json;
using resources::Kind;

// A step of the subject's own kind and the parameters its create is given.
struct Made {
    resources::Step step;
    json params;
};

// A step of one kind in the ownership row, whose create's parameters are made from the ids of
// the kinds made before it in the row (an instance names its security group, a record its zone).
struct KindMade {
    resources::Step step;
    std::function<json(const std::map<Kind, std::string>& made)> params;
};

// The form a failure must take: which case of ProviderError, and what it carries.
struct Form {
    enum Case { call, unrecorded, unavailable };
    Case form = call;
    // The op a failed call names; none: any.
    std::optional<std::string> op;
    // The cloud's code a failed call keeps apart; none: no code.
    std::optional<std::string> code;
    // A piece of the whole text.
    std::string contains;
};

// One failure every provider meets in its own way: a throttled service, one that cannot be
// reached, a kind it refuses.
struct Failure {
    std::string what;
    // Sends the call that fails; its failure, or none when it succeeded.
    std::function<std::optional<ProviderError>()> call;
    Form expected;
};

// How a garbled reply reads: a success status with nothing in it, or with a web page (what a
// captive portal, a proxy or a load balancer answers with).
enum class Garble { empty, html };

std::string_view garble_name(Garble garble) {
    return garble == Garble::empty ? "an empty reply" : "an HTML page";
}

// A web page of the kind something between the tool and the cloud answers with; it carries the
// words by which a cloud says a resource is gone, which must not be read as the cloud's.
constexpr std::string_view garbled_page =
    "<!DOCTYPE html><html><head><title>Sign in</title></head><body>InvalidInstanceID.NotFound "
    "NoSuchEntity ResourceNotFound: sign in to continue</body></html>";

// One read that can answer "none", asked with its replies garbled: what it answered, or its
// failure. The read puts its garbling in place and takes it away again.
struct Read {
    std::string what;
    std::function<Result<std::string>()> ask;
};

// What a read answered, for the message of a read that should have failed.
std::string told(const std::optional<Found>& found) {
    return found ? "found " + found->id : "none";
}
std::string told(const std::vector<Found>& listed) {
    return fmt::format("{} found", listed.size());
}
std::string told(const QuotaReading& reading) {
    return fmt::format("{} in use of {}", reading.in_use, reading.applied);
}
std::string told(const std::optional<json>& value) {
    return value ? value->dump() : "none";
}
std::string told(const std::optional<std::string>& text) {
    return text.value_or("none");
}
std::string told(const std::optional<Validation>& pairs) {
    return pairs ? fmt::format("{} validation record(s)", pairs->size()) : "none";
}
template <class T> Result<std::string> said(const Result<T>& result) {
    if (!result) {
        return std::unexpected(result.error());
    }
    return told(*result);
}

template <class T> std::optional<ProviderError> failure_of(const Result<T>& result) {
    if (result) {
        return std::nullopt;
    }
    return result.error();
}

// One implementation of the provider interface with the few facts that tell it apart.
class Subject {
public:
    virtual ~Subject() = default;

    virtual Provider& provider() = 0;
    // The install id every resource of the test is tagged with.
    virtual std::string install() const = 0;
    // The step of the kind every behaviour makes, named after `name` (lower-case letters and
    // digits, unique across the tests that share a peer).
    virtual Made simple(const std::string& name) = 0;
    // An id of the simple kind that never stood.
    virtual std::string never_made(const std::string& name) = 0;

    // A step whose create is several requests, and a run stopped after the first of them: the
    // resource stands under the token, the rest was never sent.
    virtual Made several(const std::string& name) = 0;
    virtual void stop_after_first_request(const Made& made, const std::string& token,
                                          const resources::Tags& tags) = 0;
    // Whether the resource now is what one whole create makes; none where the implementation
    // has no world to look at (the replayer: it answers as the recorded provider did).
    virtual std::optional<bool> whole(const std::string& id) = 0;

    // A step of each kind known by its name that this provider makes (a bucket, a storage
    // account), named after `name`; the tunnel has a row of its own.
    virtual std::vector<Made> named(const std::string& name) = 0;
    // Makes a resource stand under the planned name of `made`, outside any run, carrying `tags`
    // (none: untagged) and, where its kind holds data, data of its own.
    virtual void stand_under_name(const Made& made, const resources::Tags& tags) = 0;
    // The id what stands under the planned name of `made` is found by.
    virtual std::string planned_id(const Made& made) { return made.params.value("name", ""); }
    // Everything a create could change of what stands under the planned name of `made` (its
    // tags, its settings, its data); none where the implementation has no world to look at (the
    // replayer).
    virtual std::optional<json> under_name(const Made& made) = 0;
    // A create of `made` stopped right after its first request, before its tags went on (a
    // bucket is made before its tagging): it stands under its name untagged and empty.
    virtual void stop_before_tags(const Made& made, const std::string& token,
                                  const resources::Tags& tags) = 0;

    // A resource standing outside any run, of a kind this provider releases: its kind and id.
    virtual std::pair<Kind, std::string> standing(const std::string& name) = 0;
    // The kinds whose release the provider refuses, each with the id asked and the failure.
    struct Refusal {
        Kind kind;
        std::string id;
        ProviderError error;
    };
    virtual std::vector<Refusal> release_refusals(const std::string& name) = 0;
    // Why `release_refusals` is empty, when it is.
    virtual std::string refuses_no_release() const { return ""; }

    // The failure forms, each with its fault put in place by the subject: "missing",
    // "throttled", "unreachable" and, where the provider refuses a kind or an operation, cases
    // whose names begin "refused".
    virtual std::vector<Failure> failures(const std::string& name) = 0;
    // Why no failure case is a refusal, when none is.
    virtual std::string refuses_nothing() const { return ""; }

    // The reads that can answer "none" (probes by id, by token and by tag, the listing,
    // instance facts, quota readings, the attachment and readiness reads and the other readings
    // the provider makes), each asked with every reply it gets garbled as `garble` says.
    virtual std::vector<Read> garbled_reads(const std::string& name, Garble garble) = 0;
    // What the provider answers without a reply to garble, and why it is left out.
    virtual std::string unread_without_replies() const = 0;

    // One step of every kind the provider creates, in an order in which each finds what it
    // rests on made before it; step ids named after `name`.
    virtual std::vector<KindMade> each_kind(const std::string& name) = 0;
    // The kinds `each_kind` leaves out, each with why this subject cannot create it.
    virtual std::map<Kind, std::string> kinds_not_made() const = 0;

    // A tunnel step of the subject's installation as an overlay's ingress row gives it, its
    // Cloudflare API token handed to the provider, for the rows of a kind known by its name;
    // none where the provider makes no tunnel, and then `makes_no_tunnel` says why.
    virtual std::optional<Made> tunnel(const std::string&) { return std::nullopt; }
    virtual std::string makes_no_tunnel() const { return ""; }

    // Whatever the peer says went wrong underneath, checked after every behaviour.
    virtual void check_peer() {}
};

using Behaviour = std::function<void(Subject&)>;

// How an implementation runs one behaviour: it makes its subjects (the test's code names the
// install and the resources apart from other tests') and hands them to the behaviour.
struct Implementation {
    std::string name;
    std::function<void(const std::string& code, const Behaviour& behaviour)> run;
};

void PrintTo(const Implementation& implementation, std::ostream* out) {
    *out << implementation.name;
}

resources::Tags tags_of(const Subject& s, const resources::Step& step, const std::string& token) {
    return resources::tags(s.install(), step.id, token);
}

// The found resource carries every tag it was given.
::testing::AssertionResult carries(const Found& found, const resources::Tags& tags) {
    for (const auto& [key, value] : tags) {
        const auto it = found.tags.find(key);
        if (it == found.tags.end() || it->second != value) {
            return ::testing::AssertionFailure()
                   << found.id << " lacks the tag " << key << "=" << value;
        }
    }
    return ::testing::AssertionSuccess();
}

bool lists(const std::vector<Found>& listing, const std::string& id) {
    return std::any_of(listing.begin(), listing.end(),
                       [&](const Found& found) { return found.id == id; });
}

std::string named(const ProviderError& error) {
    return fmt::format("{} (case {}, code {})", error.text(), error.value.index(),
                       error.code().value_or("none"));
}

// A step of `kind` whose create is given `params` as they stand.
KindMade fixed(Kind kind, const std::string& name, json params) {
    return {resources::step(fmt::format("{}-{}", resources::to_text(kind), name), kind, params, {}),
            [params](const std::map<Kind, std::string>&) { return params; }};
}

// The kinds that run on a machine after it is made: no create makes anything of them.
void run_on_a_machine(std::map<Kind, std::string>& out) {
    for (const Kind kind : {Kind::post_install, Kind::vm_post_install, Kind::overlay_user_data}) {
        out[kind] = "runs on a machine through run-after-install; no create makes it";
    }
}

// The kinds of the other cloud, whose create this provider refuses (a Cloudflare kind is of
// neither).
void of_the_other_cloud(std::map<Kind, std::string>& out, bool azure) {
    for (const Kind kind : resources::all_kinds()) {
        const bool neutral = kind == Kind::tunnel || kind == Kind::tunnel_record;
        if (resources::azure_side(kind) == !azure && !neutral && !resources::post_install_kind(kind)
            && out.count(kind) == 0) {
            out[kind] = azure ? "not an Azure resource: the create refuses it"
                              : "not an AWS resource: the create refuses it";
        }
    }
}

// The Cloudflare fake the live providers' tunnels and direct-reach records go to, started with
// the first live behaviour and stopped with the suite, and the secret that reaches it.
std::unique_ptr<testkit::CloudflareFake> cloudflare_fake;
const std::string cloudflare_secret = "cfTOKEN-conform-5Rt8-never-written-2Wq";

void start_cloudflare_fake() {
    if (cloudflare_fake == nullptr) {
        cloudflare_fake = std::make_unique<testkit::CloudflareFake>(
            json{{"token", cloudflare_secret},
                 {"accounts", {{{"id", "acc-1"}, {"name", "Ops"}}}},
                 {"zones", {{{"id", "zone-1"}, {"name", "example.com"}}}}});
    }
}

// A tunnel and its direct-reach record of installation `install`, as an overlay's ingress row
// gives them: the tunnel named after the install, so that its listing names its step.
std::vector<KindMade> cloudflare_kinds(const std::string& install, const std::string& name) {
    const json tunnel = {{"account", "acc-1"},
                         {"zone", "zone-1"},
                         {"name", fmt::format("zizizoz-{}-{}", install, name)},
                         {"hostname", fmt::format("{}.example.com", install)},
                         {"service", "http://localhost:8069"},
                         {"token", "cf_api_token"}};
    const json record = {{"zone", "zone-1"},
                         {"name", fmt::format("direct-{}.example.com", install)},
                         {"value", "203.0.113.44"},
                         {"ttl", 300},
                         {"token", "cf_api_token"}};
    return {{resources::step("overlay-" + name, Kind::tunnel, tunnel, {}),
             [tunnel](const std::map<Kind, std::string>&) { return tunnel; }},
            {resources::step("overlay-" + name + "-direct", Kind::tunnel_record, record, {}),
             [record](const std::map<Kind, std::string>&) { return record; }}};
}

// The tunnel step `name` of installation `install`, with a host name of its own, and its token
// handed to `provider` as a run's secret answer.
Made live_tunnel(Provider& provider, const std::string& install, const std::string& name) {
    provider.user_data_secrets({{"cf_api_token", cloudflare_secret}});
    json params = cloudflare_kinds(install, name).front().params({});
    params["hostname"] = fmt::format("{}.{}.example.com", name, install);
    return {resources::step("overlay-" + name, Kind::tunnel, params, {}), params};
}

// ---- the implementations ----

// One read of the in-memory provider, the recorder and the replayer: its operation's call name
// and how it is asked.
struct MemoryRead {
    std::string op;
    std::string what;
    std::function<Result<std::string>(Provider&)> ask;
};

std::vector<MemoryRead> memory_reads(const std::string& install) {
    return {
        {"probe-by-id", "probe-by-id bucket",
         [](Provider& p) { return said(p.probe_by_id(Kind::bucket, "bucket-garbled")); }},
        {"probe-by-token", "probe-by-token bucket",
         [](Provider& p) { return said(p.probe_by_token(Kind::bucket, "tok-garbled")); }},
        {"probe-by-tag", "probe-by-tag bucket",
         [](Provider& p) {
             return said(
                 p.probe_by_tag(Kind::bucket, std::string(resources::resource_tag), "garbled"));
         }},
        {"list-by-tag", "list-by-tag",
         [install](Provider& p) { return said(p.list_by_tag(install)); }},
        {"instance-facts", "instance-facts",
         [](Provider& p) { return said(p.instance_facts("instance-garbled")); }},
        {"instance-state", "instance-state",
         [](Provider& p) { return said(p.instance_state("instance-garbled")); }},
        {"quota", "quota L-1216C47A",
         [](Provider& p) { return said(p.quota(quota::quota_table()[0], "eu-west-1")); }},
        {"probe-by-id", "probe-by-id volume-attachment",
         [](Provider& p) {
             return said(p.probe_by_id(Kind::volume_attachment, "volume-1@instance-1"));
         }},
        {"probe-by-id", "probe-by-id box-ready",
         [](Provider& p) { return said(p.probe_by_id(Kind::box_ready, "ready@127.0.0.1:1")); }},
        {"address-of", "address-of elastic-ip",
         [](Provider& p) { return said(p.address_of(Kind::elastic_ip, "elastic-ip-garbled")); }},
        {"snapshot-facts", "snapshot-facts",
         [](Provider& p) { return said(p.snapshot_facts("snapshot-garbled")); }},
        {"s3-gateway-on-route-table", "s3-gateway-on-route-table",
         [](Provider& p) {
             return said(p.s3_gateway_on_route_table(std::nullopt, "com.amazonaws.eu-west-1.s3"));
         }},
        {"certificate-validation", "certificate-validation",
         [](Provider& p) { return said(p.certificate_validation("certificate-garbled")); }},
    };
}

// The in-memory provider, or the recorder around one: the world is the memory provider either
// way, so the subject looks at it to tell a whole resource from a half-made one.
class MemorySubject : public Subject {
public:
    MemorySubject(std::string code, bool recording)
        : install_("conform-" + code), recorder_(memory_), recording_(recording) {}

    Provider& provider() override {
        if (recording_) {
            return recorder_;
        }
        return memory_;
    }
    std::string install() const override { return install_; }
    Made simple(const std::string& name) override {
        json params = {{"name", "zizizoz-" + name}, {"versioning", true}};
        return {resources::step("bucket-" + name, Kind::bucket, params, {}), params};
    }
    std::string never_made(const std::string& name) override { return "bucket-never-" + name; }
    Made several(const std::string& name) override { return simple(name); }
    void stop_after_first_request(const Made& made, const std::string& token,
                                  const resources::Tags& tags) override {
        memory_.break_off_create(made.step.kind);
        const auto stopped = provider().create(made.step, made.params, token, tags);
        EXPECT_FALSE(stopped) << "the stopped create answered " << stopped.value_or("");
    }
    std::optional<bool> whole(const std::string& id) override {
        const auto* resource = memory_.find(id);
        return resource != nullptr && resource->finished;
    }
    std::pair<Kind, std::string> standing(const std::string& name) override {
        memory_.seed(Kind::bucket, "standing-" + name, {{"owner", "ops"}});
        return {Kind::bucket, "standing-" + name};
    }
    std::vector<Made> named(const std::string& name) override { return {simple(name)}; }
    void stand_under_name(const Made& made, const resources::Tags& tags) override {
        const std::string name = made.params["name"];
        memory_.seed(made.step.kind, name, tags).params = {{"name", name}};
        memory_.set_versions(name, {{{"key", "keep/me"}, {"version_id", "v1"}}});
    }
    std::optional<json> under_name(const Made& made) override {
        const auto* r = memory_.find(made.params["name"]);
        if (r == nullptr) {
            return json(nullptr);
        }
        return json{{"tags", r->tags}, {"params", r->params}, {"finished", r->finished}};
    }
    void stop_before_tags(const Made& made, const std::string& token,
                          const resources::Tags& tags) override {
        memory_.break_off_create(made.step.kind, false);
        const auto stopped = provider().create(made.step, made.params, token, tags);
        EXPECT_FALSE(stopped) << "the stopped create answered " << stopped.value_or("");
    }
    std::vector<Refusal> release_refusals(const std::string&) override { return {}; }
    std::string refuses_no_release() const override {
        return "the in-memory provider releases every kind it holds";
    }
    std::string refuses_nothing() const override {
        return "the in-memory provider makes every kind and answers every operation";
    }
    std::vector<Failure> failures(const std::string& name) override {
        // The memory provider fails as it is told to; what is checked is that the failure
        // reaches the caller unchanged, through the recorder too.
        memory_.fail("probe-by-id", "Rate exceeded", "Throttling", Kind::bucket);
        memory_.fail("delete", unavailable("the service did not answer"), Kind::bucket);
        const std::string id = never_made(name);
        return {
            {"missing",
             [this, id] {
                 return failure_of(
                     provider().bucket_stats(Kind::bucket, id, "2026-01-01T00:00:00Z"));
             },
             {Form::call, "bucket-stats", "NotFound", "bucket-stats bucket: no bucket " + id}},
            {"throttled",
             [this, id] { return failure_of(provider().probe_by_id(Kind::bucket, id)); },
             {Form::call, "probe-by-id", "Throttling", "probe-by-id bucket: Rate exceeded"}},
            {"unreachable",
             [this, id] { return failure_of(provider().delete_resource(Kind::bucket, id)); },
             {Form::unavailable, std::nullopt, std::nullopt,
              "provider unavailable: the service did not answer"}},
        };
    }

    // The memory provider has no replies: the failure it is told to give stands for the
    // garbled reply, and what is checked is that the failure reaches the caller as a failure
    // (through the recorder too, and taped so that the replay fails in turn).
    std::vector<Read> garbled_reads(const std::string&, Garble garble) override {
        std::vector<Read> out;
        for (auto& read : memory_reads(install_)) {
            out.push_back({read.what, [this, read, garble] {
                               memory_.fail(read.op, std::string(garble_name(garble)));
                               return read.ask(provider());
                           }});
        }
        return out;
    }
    std::string unread_without_replies() const override {
        return "the in-memory provider fails every read it is told to";
    }

    // The memory provider makes whatever it is asked to, of every kind a step creates.
    std::vector<KindMade> each_kind(const std::string& name) override {
        const auto left_out = kinds_not_made();
        std::vector<KindMade> out;
        for (const Kind kind : resources::all_kinds()) {
            if (left_out.count(kind) == 0) {
                out.push_back(fixed(
                    kind, name,
                    {{"name", fmt::format("zizizoz-{}-{}", name, resources::to_text(kind))}}));
            }
        }
        return out;
    }
    std::map<Kind, std::string> kinds_not_made() const override {
        std::map<Kind, std::string> out;
        out[Kind::snapshot] = "the snapshot policy makes snapshots, never a create";
        run_on_a_machine(out);
        return out;
    }

    std::string makes_no_tunnel() const override {
        return "the in-memory provider holds no Cloudflare tunnel: the tunnel's name and its "
               "look-ups are the Cloudflare client's, which both live providers share";
    }

    recorded::Recorder& recorder() { return recorder_; }

private:
    std::string install_;
    testkit::MemoryProvider memory_;
    recorded::Recorder recorder_;
    bool recording_;
};

// The replayer of what a recorder around the memory provider taped while the same behaviour ran.
// It has no world of its own: it answers as the recorded provider did, every call in the taped
// order, and gives back each taped failure as a failed call of the call's name.
class ReplaySubject : public MemorySubject {
public:
    ReplaySubject(std::string code, recorded::Tape tape)
        : MemorySubject(std::move(code), false), replay_(std::move(tape)) {}

    Provider& provider() override { return replay_; }
    void stop_after_first_request(const Made& made, const std::string& token,
                                  const resources::Tags& tags) override {
        const auto stopped = replay_.create(made.step, made.params, token, tags);
        EXPECT_FALSE(stopped) << "the stopped create answered " << stopped.value_or("");
    }
    std::optional<bool> whole(const std::string&) override { return std::nullopt; }
    std::pair<Kind, std::string> standing(const std::string& name) override {
        return {Kind::bucket, "standing-" + name};
    }
    void stand_under_name(const Made&, const resources::Tags&) override {}
    std::optional<json> under_name(const Made&) override { return std::nullopt; }
    void stop_before_tags(const Made& made, const std::string& token,
                          const resources::Tags& tags) override {
        const auto stopped = replay_.create(made.step, made.params, token, tags);
        EXPECT_FALSE(stopped) << "the stopped create answered " << stopped.value_or("");
    }
    std::vector<Failure> failures(const std::string& name) override {
        const std::string id = never_made(name);
        return {
            {"missing",
             [this, id] {
                 return failure_of(replay_.bucket_stats(Kind::bucket, id, "2026-01-01T00:00:00Z"));
             },
             {Form::call, "bucket-stats", "NotFound", "bucket-stats bucket: no bucket " + id}},
            {"throttled",
             [this, id] { return failure_of(replay_.probe_by_id(Kind::bucket, id)); },
             {Form::call, "probe-by-id", "Throttling", "probe-by-id bucket: Rate exceeded"}},
            // The tape keeps a failure's text; the replay gives it back as a failed delete.
            {"unreachable",
             [this, id] { return failure_of(replay_.delete_resource(Kind::bucket, id)); },
             {Form::call, "delete", std::nullopt,
              "delete bucket: provider unavailable: the service did not answer"}},
        };
    }

    // The recording's failures come back from the tape as failures, in the recorded order;
    // and a tape whose reply to a read is garbled (an object without the read's member, a web
    // page in place of the reply) is refused, never read as "none".
    std::vector<Read> garbled_reads(const std::string& name, Garble garble) override {
        std::vector<Read> out;
        const auto reads = memory_reads(install());
        for (const auto& read : reads) {
            out.push_back({read.what, [this, read] { return read.ask(replay_); }});
        }
        const json garbled = garble == Garble::empty ? json::object() : json(garbled_page);
        for (const auto& read : reads) {
            out.push_back({read.what + ", its taped reply garbled", [read, garbled, name] {
                               testkit::MemoryProvider memory;
                               recorded::Recorder recording(memory);
                               std::ignore = read.ask(recording);
                               auto tape = recording.tape("garbled-" + name, "memory", json());
                               for (auto& call : tape.calls) {
                                   call.reply = garbled;
                               }
                               recorded::Recorded replaying(std::move(tape));
                               return read.ask(replaying);
                           }});
        }
        return out;
    }

    const recorded::Recorded& replay() const { return replay_; }

private:
    recorded::Recorded replay_;
};

Implementation in_memory() {
    return {"InMemory", [](const std::string& code, const Behaviour& behaviour) {
                MemorySubject subject(code, false);
                behaviour(subject);
            }};
}

Implementation recorder() {
    return {"Recorder", [](const std::string& code, const Behaviour& behaviour) {
                MemorySubject subject(code, true);
                behaviour(subject);
                EXPECT_FALSE(subject.recorder().calls().empty());
            }};
}

// Records the behaviour around the memory provider, then runs it again against the tape alone:
// the replay must ask for every taped call, in order, and answer as the recording did.
Implementation replayer() {
    return {"Replayer", [](const std::string& code, const Behaviour& behaviour) {
                recorded::Tape tape;
                {
                    SCOPED_TRACE("recording");
                    MemorySubject recording(code, true);
                    behaviour(recording);
                    tape = recording.recorder().tape("conformance", "memory", json());
                }
                SCOPED_TRACE("replaying");
                ReplaySubject replaying(code, tape);
                behaviour(replaying);
                EXPECT_EQ(replaying.replay().cursor(), tape.calls.size())
                    << "the replay left taped calls unasked";
            }};
}

// ---- the live AWS provider against moto ----

// The peers start with the first test of the suite and stop with the suite; so does the proxy
// that garbles moto's replies for the reads that need it.
testkit::AwsPeers* aws_peers = nullptr;
testkit::KillProxy* aws_proxy = nullptr;

class AwsSubject : public Subject {
public:
    explicit AwsSubject(std::string code) : install_("zizizoz-conform-" + code) {
        env_ = aws_peers->env();
        env_[std::string(cloudflare::endpoint_setting)] = cloudflare_fake->api_url();
        auto made = live_aws::LiveAws::make(install_, clock_, env::from_map(env_), quick());
        if (!made) {
            ADD_FAILURE() << made.error().text();
            return;
        }
        aws_ = std::move(*made);
    }
    bool ready() const { return aws_ != nullptr; }

    Provider& provider() override { return *aws_; }
    std::string install() const override { return install_; }
    Made simple(const std::string& name) override {
        json params = {{"name", install_ + "-" + name}, {"versioning", true}};
        return {resources::step("bucket-" + name, Kind::bucket, params, {}), params};
    }
    std::string never_made(const std::string& name) override { return install_ + "-never-" + name; }
    // The security group is made first and its rules after; the group carries the token.
    Made several(const std::string& name) override {
        json params = {{"name", "zizizoz-" + name},
                       {"description", "conformance"},
                       {"vpc_id", ""},
                       {"ingress", json::array({{{"port", 5432},
                                                 {"protocol", "tcp"},
                                                 {"cidr", "10.0.0.0/8"},
                                                 {"name", "postgres"}}})}};
        return {resources::step("sg-" + name, Kind::security_group, params, {}), params};
    }
    void stop_after_first_request(const Made& made, const std::string& token,
                                  const resources::Tags& tags) override {
        std::string tag_list;
        for (const auto& [key, value] : tags) {
            tag_list += fmt::format("{{\"Key\": {}, \"Value\": {}}}, ", json(key).dump(),
                                    json(value).dump());
        }
        const auto ran = aws_peers->boto3(fmt::format(
            R"(import boto3
ec2 = boto3.client("ec2")
ec2.create_security_group(GroupName={}, Description="conformance",
    TagSpecifications=[{{"ResourceType": "security-group", "Tags": [{}]}}])
)",
            json(made.params["name"].get<std::string>() + "-" + token.substr(token.size() - 8))
                .dump(),
            tag_list));
        EXPECT_EQ(ran.status, 0) << ran.err;
    }
    std::optional<bool> whole(const std::string& id) override {
        const auto ran = aws_peers->boto3(fmt::format(R"(import boto3
ec2 = boto3.client("ec2")
g = ec2.describe_security_groups(GroupIds=[{}])["SecurityGroups"][0]
print(len(g["IpPermissions"]))
)",
                                                      json(id).dump()));
        EXPECT_EQ(ran.status, 0) << ran.err;
        return ran.out.starts_with("1");
    }
    // The account's default network, which a plan adopts and releases.
    std::pair<Kind, std::string> standing(const std::string&) override {
        return {Kind::vpc, "default"};
    }
    std::vector<Made> named(const std::string& name) override { return {simple(name)}; }
    // A versioned bucket holding two versions of one key.
    void stand_under_name(const Made& made, const resources::Tags& tags) override {
        json tag_set = json::array();
        for (const auto& [key, value] : tags) {
            tag_set.push_back({{"Key", key}, {"Value", value}});
        }
        const auto ran = aws_peers->boto3(fmt::format(R"(import boto3
s3 = boto3.client("s3")
s3.create_bucket(Bucket={0})
tags = {1}
if tags:
    s3.put_bucket_tagging(Bucket={0}, Tagging={{"TagSet": tags}})
s3.put_bucket_versioning(Bucket={0}, VersioningConfiguration={{"Status": "Enabled"}})
for body in (b"one", b"two"):
    s3.put_object(Bucket={0}, Key="keep/me", Body=body)
)",
                                                      made.params["name"].dump(), tag_set.dump()));
        EXPECT_EQ(ran.status, 0) << ran.err;
    }
    std::optional<json> under_name(const Made& made) override {
        const auto ran = aws_peers->boto3(fmt::format(R"(import boto3, json
s3 = boto3.client("s3")
name = {0}
out = {{}}
try:
    out["tags"] = s3.get_bucket_tagging(Bucket=name)["TagSet"]
except s3.exceptions.ClientError as e:
    out["tags"] = e.response["Error"]["Code"]
for what, ask in (("lifecycle", s3.get_bucket_lifecycle_configuration),
                  ("encryption", s3.get_bucket_encryption),
                  ("block", s3.get_public_access_block)):
    try:
        out[what] = ask(Bucket=name)
        out[what].pop("ResponseMetadata", None)
    except s3.exceptions.ClientError as e:
        out[what] = e.response["Error"]["Code"]
out["versioning"] = s3.get_bucket_versioning(Bucket=name).get("Status")
listed = s3.list_object_versions(Bucket=name)
out["versions"] = sorted([v["Key"], v["VersionId"]] for v in listed.get("Versions", []))
print(json.dumps(out, default=str))
)",
                                                      made.params["name"].dump()));
        EXPECT_EQ(ran.status, 0) << ran.err;
        return json::parse(ran.out, nullptr, false);
    }
    // A CreateBucket that went out alone, as a run killed before its tagging leaves it.
    void stop_before_tags(const Made& made, const std::string&, const resources::Tags&) override {
        const auto ran = aws_peers->boto3(fmt::format(R"(import boto3
boto3.client("s3").create_bucket(Bucket={})
)",
                                                      made.params["name"].dump()));
        EXPECT_EQ(ran.status, 0) << ran.err;
    }
    std::vector<Refusal> release_refusals(const std::string&) override { return {}; }
    std::string refuses_no_release() const override {
        return "the AWS provider takes the tags off what a plan adopts and answers success for "
               "every other kind";
    }
    std::vector<Failure> failures(const std::string& name) override {
        const std::string missing = never_made(name);
        return {
            {"missing",
             [this, missing] {
                 return failure_of(
                     aws_->bucket_stats(Kind::bucket, missing, "2026-01-01T00:00:00Z"));
             },
             {Form::call, "ListObjectsV2", "NoSuchBucket",
              "ListObjectsV2 bucket: service error: NoSuchBucket: "}},
            {"throttled",
             [this] {
                 testkit::HttpFake slow(json{
                     {"routes",
                      {{{"replies",
                         {{{"status", 503},
                           {"body", "<Response><Errors><Error><Code>RequestLimitExceeded</Code>"
                                    "<Message>Request limit exceeded.</Message></Error></Errors>"
                                    "<RequestID>r-1</RequestID></Response>"}}}}}}}});
                 auto aws = elsewhere(slow.url(""));
                 if (!aws) {
                     return std::optional<ProviderError>(aws.error());
                 }
                 return failure_of((*aws)->probe_by_id(Kind::security_group, "sg-0123456789"));
             },
             // Tried three times, the waits through the clock, then the service's words.
             {Form::call, "DescribeSecurityGroups", "RequestLimitExceeded",
              "HTTP 503, code \"RequestLimitExceeded\", message \"Request limit exceeded.\", "
              "request id \"r-1\", 3 attempts)"}},
            {"unreachable",
             [this] {
                 testkit::HeldPort closed(false);
                 auto aws = elsewhere(fmt::format("http://127.0.0.1:{}", closed.number()));
                 if (!aws) {
                     return std::optional<ProviderError>(aws.error());
                 }
                 return failure_of((*aws)->probe_by_id(Kind::security_group, "sg-0123456789"));
             },
             // A request that got no reply is still a failed call on AWS.
             {Form::call, "DescribeSecurityGroups", std::nullopt,
              "DescribeSecurityGroups security-group: dispatch failure: "}},
            {"refused: a kind that is not AWS's",
             [this] {
                 json params = {{"name", "vm"}};
                 return failure_of(
                     aws_->create(resources::step("vm", Kind::virtual_machine, params, {}), params,
                                  "tok-vm", resources::tags(install_, "vm", "tok-vm")));
             },
             {Form::call, "create", std::nullopt, "create virtual-machine: not an AWS resource"}},
        };
    }

    // Every request of a read is answered by the proxy in moto's place, with a success status
    // and the garbled body, so each of its tries meets it.
    std::vector<Read> garbled_reads(const std::string& name, Garble garble) override {
        if (aws_proxy == nullptr) {
            aws_proxy = new testkit::KillProxy(std::vector<std::string>{
                "--moto", aws_peers->moto_url(), "--dlm", aws_peers->dlm_url()});
        }
        EXPECT_TRUE(aws_proxy->started()) << aws_proxy->log();
        auto through = elsewhere(aws_proxy->url());
        if (!through) {
            ADD_FAILURE() << through.error().text();
            return {};
        }
        std::shared_ptr<live_aws::LiveAws> aws = std::move(*through);
        const json faults = json::array(
            {{{"do", "answer"},
              {"status", 200},
              {"reply", garble == Garble::empty ? std::string() : std::string(garbled_page)},
              {"content_type",
               garble == Garble::empty ? "application/xml" : "text/html; charset=utf-8"},
              {"times", 1000000}}});
        const auto read = [aws,
                           faults](std::string what,
                                   std::function<Result<std::string>(live_aws::LiveAws&)> ask) {
            return Read{std::move(what), [aws, faults, ask] {
                            aws_proxy->arm(0, faults);
                            auto answer = ask(*aws);
                            aws_proxy->arm(0);
                            return answer;
                        }};
        };
        const std::string bucket = install_ + "-" + name;
        const std::string arn = "arn:aws:acm:us-east-1:123456789012:certificate/0a1b2c3d";
        std::vector<Read> out;
        // Each kind's probe by id, and its probes by token and by step tag where they ask the
        // cloud (the default network's kinds and a tenant, under a token of no tenant, are
        // answered without a call; a part of two resources has no token of its own).
        struct Probed {
            Kind kind;
            std::string id;
            bool by_token = true;
            bool by_tag = true;
        };
        const Probed probed[] = {
            {Kind::security_group, "sg-0123456789abcdef0"},
            {Kind::instance, "i-0123456789abcdef0"},
            {Kind::data_volume, "vol-0123456789abcdef0"},
            {Kind::elastic_ip, "eipalloc-0123456789abcdef0"},
            {Kind::snapshot, "snap-0123456789abcdef0"},
            {Kind::s3_endpoint, "vpce-0123456789abcdef0"},
            {Kind::snapshot_policy, "policy-0123456789abcdef0"},
            {Kind::bucket, bucket},
            {Kind::iam_role, bucket},
            {Kind::instance_profile, bucket},
            {Kind::hosted_zone, "Z0123456789ABCDEFGHIJ"},
            {Kind::dns_record, "Z0123456789ABCDEFGHIJ/api.example.com./A"},
            {Kind::tls_certificate, arn},
            {Kind::vpc, "vpc-0123456789abcdef0", false, false},
            {Kind::subnet, "subnet-0123456789abcdef0", false, false},
            {Kind::tenant, "i-0123456789abcdef0", false, false},
            {Kind::volume_attachment, "vol-0123456789abcdef0@i-0123456789abcdef0", false, false},
            {Kind::address_association, "eipalloc-0123456789abcdef0@i-0123456789abcdef0", false,
             false},
            {Kind::certificate_issued, "issued@" + arn, false, false},
        };
        for (const auto& one : probed) {
            const auto kind = resources::to_text(one.kind);
            out.push_back(read(fmt::format("probe-by-id {}", kind), [one](live_aws::LiveAws& p) {
                return said(p.probe_by_id(one.kind, one.id));
            }));
            if (one.by_token) {
                out.push_back(
                    read(fmt::format("probe-by-token {}", kind), [one](live_aws::LiveAws& p) {
                        return said(p.probe_by_token(one.kind, "tok-garbled-0a1b2c3d"));
                    }));
            }
            if (one.by_tag) {
                out.push_back(
                    read(fmt::format("probe-by-tag {}", kind), [one](live_aws::LiveAws& p) {
                        return said(p.probe_by_tag(one.kind, std::string(resources::resource_tag),
                                                   "garbled"));
                    }));
            }
        }
        out.push_back(read("list-by-tag",
                           [this](live_aws::LiveAws& p) { return said(p.list_by_tag(install_)); }));
        for (const auto& row : quota::quota_table()) {
            out.push_back(read("quota " + row.code, [row](live_aws::LiveAws& p) {
                return said(p.quota(row, "us-east-1"));
            }));
        }
        out.push_back(read("instance-facts", [](live_aws::LiveAws& p) {
            return said(p.instance_facts("i-0123456789abcdef0"));
        }));
        out.push_back(read("instance-state", [](live_aws::LiveAws& p) {
            return said(p.instance_state("i-0123456789abcdef0"));
        }));
        out.push_back(read("address-of elastic-ip", [](live_aws::LiveAws& p) {
            return said(p.address_of(Kind::elastic_ip, "eipalloc-0123456789abcdef0"));
        }));
        out.push_back(read("address-of instance", [](live_aws::LiveAws& p) {
            return said(p.address_of(Kind::instance, "i-0123456789abcdef0"));
        }));
        out.push_back(read("snapshot-facts", [](live_aws::LiveAws& p) {
            return said(p.snapshot_facts("snap-0123456789abcdef0"));
        }));
        out.push_back(read("s3-gateway-on-route-table", [](live_aws::LiveAws& p) {
            return said(p.s3_gateway_on_route_table(std::nullopt, "com.amazonaws.us-east-1.s3"));
        }));
        out.push_back(read("certificate-validation", [arn](live_aws::LiveAws& p) {
            return said(p.certificate_validation(arn));
        }));
        return out;
    }
    std::string unread_without_replies() const override {
        return "a readiness probe (box-ready) opens a TCP connection and reads no reply";
    }

    std::vector<KindMade> each_kind(const std::string& name) override {
        const std::string base = install_ + "-" + name;
        const auto step_of = [&name](Kind kind) {
            return resources::step(fmt::format("{}-{}", resources::to_text(kind), name), kind,
                                   json::object(), {});
        };
        const std::string domain = name + ".conform.example.org";
        aws_->user_data_secrets(
            {{"db_password", "s3cret-value"}, {"cf_api_token", cloudflare_secret}});
        std::vector<KindMade> out = {
            fixed(Kind::security_group, name,
                  {{"name", base}, {"description", "conformance"}, {"vpc_id", ""}}),
            {step_of(Kind::instance),
             [](const std::map<Kind, std::string>& made) {
                 return json{{"image",
                              {{"owner", testkit::ubuntu_image_owner},
                               {"name", testkit::ubuntu_image_pattern}}},
                             {"sku", "ec2:t3.micro"},
                             {"security_group_id", made.at(Kind::security_group)},
                             {"availability_zone", "us-east-1a"},
                             {"root_volume_gb", 8},
                             {"user_data", "none-of-the-roles"}};
             }},
            fixed(Kind::data_volume, name, {{"availability_zone", "us-east-1a"}, {"size_gb", 8}}),
            fixed(Kind::elastic_ip, name, json::object()),
            fixed(Kind::snapshot_policy, name,
                  {{"target_tag", {{"key", "dizazuzaviru:snapshot"}, {"value", base}}},
                   {"retain_count", 3},
                   {"description", "conformance snapshots"}}),
            fixed(Kind::bucket, name, {{"name", base + "-lake"}, {"versioning", true}}),
            fixed(Kind::iam_role, name,
                  {{"name", base + "-box"},
                   {"path", "/dizazuzaviru/"},
                   {"description", "conformance"},
                   {"bucket", base + "-lake"},
                   {"actions", {"s3:GetObject"}}}),
            fixed(Kind::instance_profile, name,
                  {{"name", base + "-box"},
                   {"path", "/dizazuzaviru/"},
                   {"role_name", base + "-box"}}),
            fixed(Kind::s3_endpoint, name, {{"service_name", "com.amazonaws.us-east-1.s3"}}),
            fixed(Kind::hosted_zone, name, {{"name", domain}, {"comment", "conformance"}}),
            {step_of(Kind::dns_record),
             [domain](const std::map<Kind, std::string>& made) {
                 return json{{"zone_id", made.at(Kind::hosted_zone)},
                             {"name", "api." + domain},
                             {"type", "A"},
                             {"value", "203.0.113.10"},
                             {"ttl", 300}};
             }},
            fixed(Kind::tls_certificate, name, {{"domains", {"api." + domain}}}),
        };
        for (auto& one : cloudflare_kinds(install_, name)) {
            out.push_back(std::move(one));
        }
        return out;
    }
    std::optional<Made> tunnel(const std::string& name) override {
        return live_tunnel(*aws_, install_, name);
    }
    std::map<Kind, std::string> kinds_not_made() const override {
        std::map<Kind, std::string> out;
        for (const Kind kind : {Kind::volume_attachment, Kind::address_association}) {
            out[kind] = "joins two resources and carries no tag; its record holds it by the id "
                        "it keeps";
        }
        for (const Kind kind : {Kind::box_ready, Kind::certificate_issued}) {
            out[kind] = "a wait for readiness: it leaves no resource";
        }
        out[Kind::snapshot] = "the snapshot policy makes snapshots, never a create";
        for (const Kind kind : {Kind::vpc, Kind::subnet}) {
            out[kind] = "the account's default network, adopted standing and never created";
        }
        out[Kind::tenant] = "made by the ZizizOZ executable under its own tags, never this "
                            "tool's: it is found by its tenant and system keys, not listed under "
                            "the install";
        out[Kind::bucket_copy] = "copies objects into a bucket; it leaves no resource of its own";
        run_on_a_machine(out);
        of_the_other_cloud(out, false);
        return out;
    }

private:
    static live_aws::Options quick() {
        live_aws::Options options;
        options.jitter = [] { return 0.0; };
        return options;
    }
    // A provider of the same install whose every AWS call goes to `url`.
    Result<std::unique_ptr<live_aws::LiveAws>> elsewhere(const std::string& url) {
        auto env = env_;
        env["AWS_ENDPOINT_URL"] = url;
        env.erase("AWS_ENDPOINT_URL_DLM");
        return live_aws::LiveAws::make(install_, clock_, env::from_map(env), quick());
    }

    std::string install_;
    clock::TestClock clock_;
    std::map<std::string, std::string> env_;
    std::unique_ptr<live_aws::LiveAws> aws_;
};

Implementation live_aws_on_moto() {
    return {"LiveAws", [](const std::string& code, const Behaviour& behaviour) {
                DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::moto, testkit::Peer::boto3,
                                           testkit::Peer::python3);
                if (aws_peers == nullptr) {
                    aws_peers = new testkit::AwsPeers();
                }
                ASSERT_TRUE(aws_peers->started())
                    << "the AWS peers did not answer: " << aws_peers->log();
                start_cloudflare_fake();
                AwsSubject subject(code);
                ASSERT_TRUE(subject.ready());
                behaviour(subject);
            }};
}

// ---- the live Azure provider against its fake ----

std::unique_ptr<testkit::AzureFake> azure_fake;
std::string azure_start_failure;

class AzureSubject : public Subject {
public:
    explicit AzureSubject(std::string code)
        : install_("conform-" + code), name_("conform-" + code) {
        std::map<std::string, std::string> vars;
        for (const auto& [name, value] : azure_fake->env()) {
            if (value) {
                vars[name] = *value;
            }
        }
        vars["DIZAZUZAVIRU_AZURE_METADATA_URL"] =
            fmt::format("http://127.0.0.1:{}", closed_.number());
        vars[std::string(cloudflare::endpoint_setting)] = cloudflare_fake->api_url();
        env_ = vars;
        auto made = live_azure::LiveAzure::make(install_, clock_, env::from_map(env_));
        if (!made) {
            ADD_FAILURE() << made.error().text();
            return;
        }
        azure_ = std::move(*made);
        // Every resource of the test stands in a group of its own, made as a plan's first step.
        json group = {{"name", name_}, {"location", "westeurope"}};
        const auto rg =
            azure_->create(resources::step("rg", Kind::resource_group, group, {}), group,
                           "tok-rg-" + code, resources::tags(install_, "rg", "tok-rg-" + code));
        if (!rg) {
            ADD_FAILURE() << rg.error().text();
            azure_.reset();
            return;
        }
        group_ = *rg;
    }
    bool ready() const { return azure_ != nullptr; }

    Provider& provider() override { return *azure_; }
    std::string install() const override { return install_; }
    Made simple(const std::string& name) override {
        json params = {{"resource_group", group_},
                       {"name", account(name)},
                       {"location", "westeurope"},
                       {"kind", "StorageV2"},
                       {"sku", "Standard_LRS"},
                       {"access_tier", "Hot"},
                       {"hierarchical_namespace", false},
                       {"versioning", true},
                       {"noncurrent_days", 30}};
        return {resources::step("account-" + name, Kind::storage_account, params, {}), params};
    }
    std::string never_made(const std::string& name) override {
        return group_ + "/providers/Microsoft.Storage/storageAccounts/" + account("never" + name);
    }
    // The account is made first, its blob service and policy after.
    Made several(const std::string& name) override { return simple(name); }
    void stop_after_first_request(const Made& made, const std::string& token,
                                  const resources::Tags& tags) override {
        const std::string id = group_ + "/providers/Microsoft.Storage/storageAccounts/"
                               + made.params["name"].get<std::string>();
        azure_fake->fault({{"method", "PUT"},
                           {"path", id + "/blobServices/default"},
                           {"status", 500},
                           {"body", "stopped"}});
        const auto stopped = azure_->create(made.step, made.params, token, tags);
        EXPECT_FALSE(stopped) << "the stopped create answered " << stopped.value_or("");
    }
    std::optional<bool> whole(const std::string& id) override {
        return azure_fake->resource(id + "/blobServices/default").has_value()
               && azure_fake->resource(id + "/managementPolicies/default").has_value();
    }
    // A resource group standing already, as the adopted scope of a plan.
    std::pair<Kind, std::string> standing(const std::string& name) override {
        const std::string id = fmt::format("/subscriptions/{}/resourceGroups/standing-{}",
                                           azure_fake->subscription(), name);
        azure_fake->script(
            {{"resources",
              {{{"id", id},
                {"body", {{"location", "westeurope"}, {"tags", {{"owner", "ops"}}}}}}}}});
        return {Kind::resource_group, id};
    }
    std::vector<Made> named(const std::string& name) override { return {simple(name)}; }
    // Made through the provider with the tags given, as anyone's PUT would make it.
    void stand_under_name(const Made& made, const resources::Tags& tags) override {
        auto params = made.params;
        params["versioning"] = false;
        const auto stood = azure_->create(made.step, params, "tok-theirs", tags);
        EXPECT_TRUE(stood) << stood.error().text();
    }
    std::string planned_id(const Made& made) override {
        return group_ + "/providers/Microsoft.Storage/storageAccounts/"
               + made.params["name"].get<std::string>();
    }
    std::optional<json> under_name(const Made& made) override {
        const std::string id = planned_id(made);
        json out = json::object();
        for (const auto& part : {std::string(), std::string("/blobServices/default"),
                                 std::string("/managementPolicies/default")}) {
            const auto resource = azure_fake->resource(id + part);
            out[part] = resource ? *resource : json(nullptr);
        }
        return out;
    }
    // The account's tags go with its first request: no create of it stands untagged.
    void stop_before_tags(const Made&, const std::string&, const resources::Tags&) override {
        ADD_FAILURE() << "a storage account is never made before its tags";
    }
    std::vector<Refusal> release_refusals(const std::string& name) override {
        const Made account_step = simple(name);
        const std::string account_id = group_ + "/providers/Microsoft.Storage/storageAccounts/"
                                       + account_step.params["name"].get<std::string>();
        return {{Kind::storage_account, account_id,
                 call_error("release", Kind::storage_account, "not a standing Azure resource")}};
    }
    std::vector<Failure> failures(const std::string& name) override {
        const std::string missing = never_made(name);
        return {
            {"missing",
             [this, missing] {
                 return failure_of(
                     azure_->bucket_stats(Kind::storage_account, missing, "2026-01-01T00:00:00Z"));
             },
             {Form::call, "Metrics.list", "ResourceNotFound",
              "Metrics.list storage-account: ResourceNotFound: "}},
            {"throttled",
             [this, missing] {
                 azure_fake->fault(
                     {{"method", "GET"},
                      {"path", missing},
                      {"status", 429},
                      {"headers", {{"Retry-After", "1"}}},
                      {"json",
                       {{"error", {{"code", "TooManyRequests"}, {"message", "slow down"}}}}}});
                 return failure_of(azure_->probe_by_id(Kind::storage_account, missing));
             },
             // Sent once: Resource Manager's refusal is the call's failure, its code kept.
             {Form::call, "GET", "TooManyRequests",
              "GET storage-account: TooManyRequests: slow down"}},
            {"unreachable",
             [this, missing] {
                 azure_fake->fault(
                     {{"method", "GET"}, {"path", missing}, {"close", true}, {"times", -1}});
                 return failure_of(azure_->probe_by_id(Kind::storage_account, missing));
             },
             // A request that got no reply makes the provider unavailable on Azure.
             {Form::unavailable, std::nullopt, std::nullopt,
              "provider unavailable: GET http://127.0.0.1:"}},
            {"refused: a kind that is not Azure's",
             [this] {
                 json params = {{"name", "box"}};
                 return failure_of(
                     azure_->create(resources::step("box", Kind::instance, params, {}), params,
                                    "tok-box", resources::tags(install_, "box", "tok-box")));
             },
             {Form::call, "create", std::nullopt, "create instance: not an Azure resource"}},
            {"refused: an operation Azure has not",
             [this] { return failure_of(azure_->instance_stop(group_ + "/vm")); },
             {Form::unavailable, std::nullopt, std::nullopt,
              fmt::format("provider unavailable: this provider cannot stop instance {}/vm (no "
                          "StopInstances)",
                          group_)}},
        };
    }
    // Resource Manager's reply to every GET of the read is the garbled one, with a success
    // status. Each read names its resources with a mark of its own, which the fault matches in
    // the path or the query, so that a fault left over from one read garbles nothing else.
    std::vector<Read> garbled_reads(const std::string& name, Garble garble) override {
        std::vector<Read> out;
        int count = 0;
        const auto read =
            [&](std::string what,
                std::function<Result<std::string>(live_azure::LiveAzure&, const std::string&)>
                    ask) {
                const std::string mark =
                    fmt::format("{}g{}{}", name, garble == Garble::empty ? "e" : "h", ++count);
                out.push_back(
                    {std::move(what), [this, garble, mark, ask] {
                         for (const char* where : {"path_contains", "query_contains"}) {
                             json fault = {{"kind", "arm"},
                                           {"method", "GET"},
                                           {where, mark},
                                           {"status", 200},
                                           {"times", -1}};
                             if (garble == Garble::empty) {
                                 fault["body"] = "";
                             } else {
                                 fault["body"] = std::string(garbled_page);
                                 fault["headers"] = {{"Content-Type", "text/html; charset=utf-8"}};
                             }
                             azure_fake->fault(fault);
                         }
                         return ask(*azure_, mark);
                     }});
            };
        read("probe-by-id storage-account", [this](live_azure::LiveAzure& p, const std::string& m) {
            return said(p.probe_by_id(Kind::storage_account,
                                      group_ + "/providers/Microsoft.Storage/storageAccounts/"
                                          + account(m)));
        });
        read("probe-by-id resource-group", [](live_azure::LiveAzure& p, const std::string& m) {
            return said(p.probe_by_id(
                Kind::resource_group,
                fmt::format("/subscriptions/{}/resourceGroups/{}", azure_fake->subscription(), m)));
        });
        read("probe-by-id virtual-machine", [this](live_azure::LiveAzure& p, const std::string& m) {
            return said(
                p.probe_by_id(Kind::virtual_machine,
                              group_ + "/providers/Microsoft.Compute/virtualMachines/vm-" + m));
        });
        read("probe-by-id data-disk", [this](live_azure::LiveAzure& p, const std::string& m) {
            return said(p.probe_by_id(Kind::data_disk,
                                      group_ + "/providers/Microsoft.Compute/disks/disk-" + m));
        });
        read("probe-by-token storage-account", [](live_azure::LiveAzure& p, const std::string& m) {
            return said(p.probe_by_token(Kind::storage_account, "tok-" + m));
        });
        read("probe-by-tag storage-account", [](live_azure::LiveAzure& p, const std::string& m) {
            return said(
                p.probe_by_tag(Kind::storage_account, std::string(resources::resource_tag), m));
        });
        read("list-by-tag", [](live_azure::LiveAzure& p, const std::string& m) {
            return said(p.list_by_tag("conform-" + m));
        });
        read("address-of public-ip", [this](live_azure::LiveAzure& p, const std::string& m) {
            return said(
                p.address_of(Kind::public_ip,
                             group_ + "/providers/Microsoft.Network/publicIPAddresses/ip-" + m));
        });
        return out;
    }
    std::string unread_without_replies() const override {
        return "Azure's readiness probe (vm-ready) opens a TCP connection, and its instance facts "
               "and quota readings are the interface's given answers, made without a call";
    }
    void check_peer() override {
        EXPECT_TRUE(azure_fake->violations().empty()) << azure_fake->violations_text();
    }

    std::vector<KindMade> each_kind(const std::string& name) override {
        const auto step_of = [&name](Kind kind) {
            return resources::step(fmt::format("{}-{}", resources::to_text(kind), name), kind,
                                   json::object(), {});
        };
        const std::string rg = group_;
        azure_->user_data_secrets({{"cf_api_token", cloudflare_secret}});
        std::vector<KindMade> out = {
            fixed(Kind::resource_group, name,
                  {{"name", name_ + "-" + name}, {"location", "westeurope"}}),
            fixed(Kind::virtual_network, name,
                  {{"resource_group", rg},
                   {"name", "net-" + name},
                   {"address_space", "10.9.0.0/16"},
                   {"subnet", {{"name", "main"}, {"prefix", "10.9.1.0/24"}}}}),
            fixed(Kind::network_security_group, name,
                  {{"resource_group", rg}, {"name", "nsg-" + name}}),
            fixed(Kind::public_ip, name,
                  {{"resource_group", rg},
                   {"name", "ip-" + name},
                   {"sku", "Standard"},
                   {"allocation", "Static"}}),
            {step_of(Kind::network_interface),
             [rg, name](const std::map<Kind, std::string>& made) {
                 return json{{"resource_group", rg},
                             {"name", "nic-" + name},
                             {"subnet_id", made.at(Kind::virtual_network)},
                             {"network_security_group_id", made.at(Kind::network_security_group)},
                             {"public_ip_id", made.at(Kind::public_ip)}};
             }},
            fixed(Kind::data_disk, name,
                  {{"resource_group", rg},
                   {"name", "data-" + name},
                   {"sku", "Premium_LRS"},
                   {"size_gb", 8}}),
            {step_of(Kind::virtual_machine),
             [rg, name](const std::map<Kind, std::string>& made) {
                 return json{{"resource_group", rg},
                             {"name", "vm-" + name},
                             {"sku", "vm:Standard_D2s_v5"},
                             {"image",
                              {{"publisher", "Canonical"},
                               {"offer", "o"},
                               {"sku", "s"},
                               {"version", "latest"}}},
                             {"data_disk_id", made.at(Kind::data_disk)},
                             {"network_interface_id", made.at(Kind::network_interface)},
                             {"user_data", "none"}};
             }},
            {step_of(Kind::backup_policy),
             [rg, name](const std::map<Kind, std::string>& made) {
                 return json{{"resource_group", rg},
                             {"vault", "vault-" + name},
                             {"name", "daily"},
                             {"interval_hours", 24},
                             {"target", made.at(Kind::virtual_machine)}};
             }},
            fixed(Kind::storage_account, name, simple(name).params),
            fixed(Kind::managed_identity, name,
                  {{"resource_group", rg}, {"name", "id-" + name}, {"location", "westeurope"}}),
            {step_of(Kind::private_endpoint),
             [rg, name](const std::map<Kind, std::string>& made) {
                 return json{{"resource_group", rg},
                             {"name", "pe-" + name},
                             {"location", "westeurope"},
                             {"subnet_id", made.at(Kind::virtual_network)},
                             {"target_id", made.at(Kind::storage_account)},
                             {"group", "blob"}};
             }},
        };
        for (auto& one : cloudflare_kinds(install_, name)) {
            out.push_back(std::move(one));
        }
        return out;
    }
    std::optional<Made> tunnel(const std::string& name) override {
        return live_tunnel(*azure_, install_, name);
    }
    std::map<Kind, std::string> kinds_not_made() const override {
        std::map<Kind, std::string> out;
        for (const Kind kind : {Kind::blob_container, Kind::role_assignment}) {
            out[kind] = "carries no tags; its record holds it by the id it keeps";
        }
        out[Kind::vm_ready] = "a wait for readiness: it leaves no resource";
        out[Kind::tenant_vm] = "not yet installable: nothing creates it";
        run_on_a_machine(out);
        of_the_other_cloud(out, true);
        return out;
    }

private:
    // A storage account name: lower-case letters and digits, at most 24.
    std::string account(const std::string& name) const {
        std::string out;
        for (const char c : name_ + name) {
            if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
                out += c;
            }
        }
        return out.substr(0, 24);
    }

    std::string install_;
    std::string name_;
    std::string group_;
    clock::TestClock clock_;
    testkit::HeldPort closed_{false};
    std::map<std::string, std::string> env_;
    std::unique_ptr<live_azure::LiveAzure> azure_;
};

Implementation live_azure_on_fake() {
    return {"LiveAzure", [](const std::string& code, const Behaviour& behaviour) {
                DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::jsonschema, testkit::Peer::python3);
                if (azure_fake == nullptr && azure_start_failure.empty()) {
                    try {
                        azure_fake = std::make_unique<testkit::AzureFake>();
                    } catch (const std::exception& e) {
                        azure_start_failure = e.what();
                    }
                }
                ASSERT_TRUE(azure_fake != nullptr) << azure_start_failure;
                azure_fake->clear();
                start_cloudflare_fake();
                AzureSubject subject(code);
                ASSERT_TRUE(subject.ready());
                behaviour(subject);
                subject.check_peer();
            }};
}

// ---- the behaviours ----

class ProviderConformance : public ::testing::TestWithParam<Implementation> {
protected:
    static void TearDownTestSuite() {
        delete aws_proxy;
        aws_proxy = nullptr;
        delete aws_peers;
        aws_peers = nullptr;
        azure_fake.reset();
        azure_start_failure.clear();
        cloudflare_fake.reset();
    }

    void run(const std::string& code, const Behaviour& behaviour) {
        GetParam().run(code, behaviour);
    }
};

TEST_P(ProviderConformance, ACreatedResourceIsFoundByItsTokenItsIdAndItsStepTag) {
    run("p1", [](Subject& s) {
        const Made made = s.simple("p1");
        const std::string token = "tok-p1-0a1b2c3d";
        const auto tags = tags_of(s, made.step, token);
        const auto id = s.provider().create(made.step, made.params, token, tags);
        ASSERT_TRUE(id) << id.error().text();

        const auto by_token = s.provider().probe_by_token(made.step.kind, token);
        ASSERT_TRUE(by_token) << by_token.error().text();
        ASSERT_TRUE(*by_token) << "the token finds nothing";
        EXPECT_EQ((*by_token)->id, *id);
        EXPECT_EQ((*by_token)->kind, made.step.kind);
        EXPECT_TRUE(carries(**by_token, tags));

        const auto by_id = s.provider().probe_by_id(made.step.kind, *id);
        ASSERT_TRUE(by_id) << by_id.error().text();
        ASSERT_TRUE(*by_id) << "the id finds nothing";
        EXPECT_EQ((*by_id)->id, *id);
        EXPECT_TRUE(carries(**by_id, tags));

        const auto by_tag = s.provider().probe_by_tag(
            made.step.kind, std::string(resources::resource_tag), made.step.id);
        ASSERT_TRUE(by_tag) << by_tag.error().text();
        ASSERT_EQ(by_tag->size(), 1u);
        EXPECT_EQ(by_tag->front().id, *id);

        // Another token, an id that never stood and a step tag nothing carries find nothing.
        const auto other = s.provider().probe_by_token(made.step.kind, "tok-p1-ffffffff");
        ASSERT_TRUE(other) << other.error().text();
        EXPECT_FALSE(*other);
        const auto never = s.provider().probe_by_id(made.step.kind, s.never_made("p1"));
        ASSERT_TRUE(never) << never.error().text();
        EXPECT_FALSE(*never);
        const auto untagged = s.provider().probe_by_tag(
            made.step.kind, std::string(resources::resource_tag), "no-such-step");
        ASSERT_TRUE(untagged) << untagged.error().text();
        EXPECT_TRUE(untagged->empty());
    });
}

TEST_P(ProviderConformance, ACreateUnderATokenThatStandsMakesNoSecondResource) {
    run("p2", [](Subject& s) {
        const Made made = s.simple("p2");
        const std::string token = "tok-p2-0a1b2c3d";
        const auto tags = tags_of(s, made.step, token);
        const auto first = s.provider().create(made.step, made.params, token, tags);
        ASSERT_TRUE(first) << first.error().text();
        // The clouds take the token (or the name it gives) as idempotent: the same id again.
        const auto again = s.provider().create(made.step, made.params, token, tags);
        ASSERT_TRUE(again) << again.error().text();
        EXPECT_EQ(*again, *first);
        const auto listed = s.provider().list_by_tag(s.install());
        ASSERT_TRUE(listed) << listed.error().text();
        // One of the kind stands under the install, with the token: no twin, tagged or not.
        const auto of_kind = std::count_if(listed->begin(), listed->end(), [&](const Found& f) {
            return f.kind == made.step.kind;
        });
        EXPECT_EQ(of_kind, 1);
        const auto by_token = s.provider().probe_by_token(made.step.kind, token);
        ASSERT_TRUE(by_token) << by_token.error().text();
        ASSERT_TRUE(*by_token);
        EXPECT_EQ((*by_token)->id, *first);
    });
}

TEST_P(ProviderConformance, ADeleteOfAResourceThatIsGoneCountsAsDeleted) {
    run("p3", [](Subject& s) {
        const Made made = s.simple("p3");
        const std::string token = "tok-p3-0a1b2c3d";
        const auto id =
            s.provider().create(made.step, made.params, token, tags_of(s, made.step, token));
        ASSERT_TRUE(id) << id.error().text();
        const auto deleted = s.provider().delete_resource(made.step.kind, *id);
        ASSERT_TRUE(deleted) << deleted.error().text();
        const auto after = s.provider().probe_by_id(made.step.kind, *id);
        ASSERT_TRUE(after) << after.error().text();
        EXPECT_FALSE(*after) << "the deleted resource still stands";
        const auto by_token = s.provider().probe_by_token(made.step.kind, token);
        ASSERT_TRUE(by_token) << by_token.error().text();
        EXPECT_FALSE(*by_token) << "the token still finds the deleted resource";

        // A second delete, and a delete of what never stood, are deletes done.
        const auto twice = s.provider().delete_resource(made.step.kind, *id);
        EXPECT_TRUE(twice) << twice.error().text();
        const auto never = s.provider().delete_resource(made.step.kind, s.never_made("p3"));
        EXPECT_TRUE(never) << never.error().text();
    });
}

TEST_P(ProviderConformance, TheListingHoldsWhatCarriesTheInstallTagAndNothingElse) {
    run("p4", [](Subject& s) {
        const Made ours = s.simple("p4a");
        const Made kept = s.simple("p4b");
        const Made theirs = s.simple("p4c");
        const auto ours_id = s.provider().create(ours.step, ours.params, "tok-p4-00000001",
                                                 tags_of(s, ours.step, "tok-p4-00000001"));
        const auto kept_id = s.provider().create(kept.step, kept.params, "tok-p4-00000002",
                                                 tags_of(s, kept.step, "tok-p4-00000002"));
        // Another installation's resource, of the same kind, beside this one's.
        const auto theirs_id = s.provider().create(
            theirs.step, theirs.params, "tok-p4-00000003",
            resources::tags(s.install() + "-other", theirs.step.id, "tok-p4-00000003"));
        ASSERT_TRUE(ours_id && kept_id && theirs_id);

        const auto listed = s.provider().list_by_tag(s.install());
        ASSERT_TRUE(listed) << listed.error().text();
        EXPECT_TRUE(lists(*listed, *ours_id));
        EXPECT_TRUE(lists(*listed, *kept_id));
        EXPECT_FALSE(lists(*listed, *theirs_id)) << "another installation's resource is listed";
        for (const auto& found : *listed) {
            EXPECT_EQ(found.tags.count(std::string(resources::install_tag)), 1u) << found.id;
            EXPECT_EQ(found.tags.at(std::string(resources::install_tag)), s.install()) << found.id;
        }

        // What was deleted is no longer listed; what stands still is.
        ASSERT_TRUE(s.provider().delete_resource(ours.step.kind, *ours_id));
        const auto after = s.provider().list_by_tag(s.install());
        ASSERT_TRUE(after) << after.error().text();
        EXPECT_FALSE(lists(*after, *ours_id));
        EXPECT_TRUE(lists(*after, *kept_id));
        const auto other = s.provider().list_by_tag(s.install() + "-other");
        ASSERT_TRUE(other) << other.error().text();
        EXPECT_TRUE(lists(*other, *theirs_id));
    });
}

TEST_P(ProviderConformance, ReleaseTakesTheOwnershipTagsOffAndLeavesTheResource) {
    run("p5", [](Subject& s) {
        const auto [kind, id] = s.standing("p5");
        const auto tags = resources::tags(s.install(), "adopted", "tok-p5-0a1b2c3d");
        const auto adopted = s.provider().adopt(kind, id, tags);
        ASSERT_TRUE(adopted) << adopted.error().text();
        ASSERT_TRUE(*adopted) << "the standing resource was not found";
        EXPECT_TRUE(carries(**adopted, tags));

        const auto released = s.provider().release(kind, (*adopted)->id, tags);
        ASSERT_TRUE(released) << released.error().text();
        const auto after = s.provider().probe_by_id(kind, (*adopted)->id);
        ASSERT_TRUE(after) << after.error().text();
        ASSERT_TRUE(*after) << "release removed the resource";
        for (const auto& [key, value] : tags) {
            EXPECT_EQ((*after)->tags.count(key), 0u) << key << " is still on " << id;
        }
        const auto listed = s.provider().list_by_tag(s.install());
        ASSERT_TRUE(listed) << listed.error().text();
        EXPECT_FALSE(lists(*listed, (*adopted)->id));

        // A resource that does not stand is not adopted.
        const auto missing = s.provider().adopt(kind, id + "-gone", tags);
        ASSERT_TRUE(missing) << missing.error().text();
        EXPECT_FALSE(*missing);

        const auto refusals = s.release_refusals("p5");
        if (refusals.empty()) {
            EXPECT_FALSE(s.refuses_no_release().empty())
                << "a provider that refuses no release says why";
        }
        for (const auto& refusal : refusals) {
            SCOPED_TRACE(resources::to_text(refusal.kind));
            const auto refused = s.provider().release(refusal.kind, refusal.id, tags);
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error(), refusal.error) << named(refused.error());
        }
    });
}

TEST_P(ProviderConformance, AStopAfterTheFirstRequestOfACreateIsFinishedByTheNextRun) {
    run("p6", [](Subject& s) {
        const Made made = s.several("p6");
        const std::string token = "tok-p6-0a1b2c3d";
        const auto tags = tags_of(s, made.step, token);
        s.stop_after_first_request(made, token, tags);

        const auto found = s.provider().probe_by_token(made.step.kind, token);
        ASSERT_TRUE(found) << found.error().text();
        ASSERT_TRUE(*found) << "the half-made resource is not found by its token";
        if (const auto whole = s.whole((*found)->id)) {
            EXPECT_FALSE(*whole) << "the stopped create left a whole resource";
        }
        const auto finished =
            s.provider().finish_create(made.step, made.params, token, tags, **found);
        ASSERT_TRUE(finished) << finished.error().text();
        EXPECT_EQ(*finished, (*found)->id);
        if (const auto whole = s.whole(*finished)) {
            EXPECT_TRUE(*whole) << "the finished resource lacks what the stop left out";
        }
        // Finishing again is safe and changes nothing.
        const auto again = s.provider().finish_create(made.step, made.params, token, tags, **found);
        ASSERT_TRUE(again) << again.error().text();
        EXPECT_EQ(*again, (*found)->id);
        const auto listed = s.provider().list_by_tag(s.install());
        ASSERT_TRUE(listed) << listed.error().text();
        EXPECT_EQ(std::count_if(listed->begin(), listed->end(),
                                [&](const Found& f) { return f.kind == made.step.kind; }),
                  1);
    });
}

TEST_P(ProviderConformance, EachFailureTakesTheFormItsProviderGives) {
    run("p7", [](Subject& s) {
        const auto failures = s.failures("p7");
        const auto has = [&](std::string_view what) {
            return std::any_of(failures.begin(), failures.end(),
                               [&](const Failure& f) { return f.what.starts_with(what); });
        };
        for (const std::string_view what : {"missing", "throttled", "unreachable"}) {
            EXPECT_TRUE(has(what)) << "the table has no " << what << " case";
        }
        if (!has("refused")) {
            EXPECT_FALSE(s.refuses_nothing().empty()) << "a provider that refuses nothing says why";
        }
        for (const auto& failure : failures) {
            SCOPED_TRACE(failure.what);
            const auto error = failure.call();
            ASSERT_TRUE(error) << "the call succeeded";
            const auto& want = failure.expected;
            EXPECT_EQ(error->value.index(), static_cast<std::size_t>(want.form)) << named(*error);
            if (want.op) {
                const auto* call = std::get_if<ProviderError::Call>(&error->value);
                ASSERT_NE(call, nullptr) << named(*error);
                EXPECT_EQ(call->op, *want.op) << named(*error);
            }
            EXPECT_EQ(error->code(), want.code) << named(*error);
            EXPECT_NE(error->text().find(want.contains), std::string::npos) << named(*error);
        }
    });
}

// A read whose reply is garbled (a success status with an empty body or a web page) fails: it
// never answers that nothing stands, that a list is empty or that nothing is in use, for the
// engine would then create twice, skip a delete or save a plan past its quota.
TEST_P(ProviderConformance, AReadWhoseReplyIsGarbledFailsAndNeverSaysNone) {
    run("p8", [](Subject& s) {
        EXPECT_FALSE(s.unread_without_replies().empty())
            << "a provider says which of its reads get no reply to garble";
        for (const auto garble : {Garble::empty, Garble::html}) {
            SCOPED_TRACE(garble_name(garble));
            const auto reads = s.garbled_reads("p8", garble);
            EXPECT_FALSE(reads.empty());
            for (const auto& read : reads) {
                SCOPED_TRACE(read.what);
                const auto answer = read.ask();
                EXPECT_FALSE(answer) << "read " << garble_name(garble) << " as " << *answer;
            }
        }
    });
}

// What one create made, listed under the install, is held by the record of its step: by its
// token while the record reads "creating", by its id once "created". A record of the step with
// another token holds none of it, nor does a "planned" one, which knows it only by its planned
// name and never sent its create; and what shows the step's tags without its token is held by
// none, not even by the record that keeps its id where that id is a name.
TEST_P(ProviderConformance, WhatACreateMadeIsHeldByItsRecordAndByNoOther) {
    run("p9", [](Subject& s) {
        const auto left_out = s.kinds_not_made();
        const auto row = s.each_kind("p9");
        for (const Kind kind : resources::all_kinds()) {
            const auto made = std::count_if(row.begin(), row.end(), [kind](const KindMade& one) {
                return one.step.kind == kind;
            });
            EXPECT_EQ(static_cast<std::size_t>(made) + left_out.count(kind), 1u)
                << resources::to_text(kind) << " is neither made in the row nor left out with "
                << "its reason";
        }
        for (const auto& [kind, why] : left_out) {
            EXPECT_FALSE(why.empty()) << resources::to_text(kind);
        }

        std::map<Kind, std::string> ids;
        std::vector<CloudflareStep> cloudflare;
        state::State state;
        ownership::Steps steps;
        for (const auto& one : row) {
            const Kind kind = one.step.kind;
            const json params = one.params(ids);
            // A tunnel keeps nothing of a token but its name, which its provider shows as its
            // token; every other kind carries the token it was given.
            const std::string token =
                kind == Kind::tunnel ? params.value("name", std::string())
                                     : fmt::format("tok-p9-{}-0a1b2c3d", resources::to_text(kind));
            // As the engine does, the provider is told which steps reach Cloudflare and with
            // which of the run's secrets.
            if (kind == Kind::tunnel || kind == Kind::tunnel_record) {
                cloudflare.push_back({one.step.id, token, {}, params.value("token", "")});
                s.provider().cloudflare_steps(cloudflare);
            }
            const auto id =
                s.provider().create(one.step, params, token, tags_of(s, one.step, token));
            ASSERT_TRUE(id) << resources::to_text(kind) << ": " << id.error().text();
            ids[kind] = *id;
            state.resources.push_back({.id = one.step.id,
                                       .kind = std::string(resources::to_text(kind)),
                                       .token = token,
                                       .status = state::Status::creating});
            steps[one.step.id] = {.made_by_engine = true};
        }
        const auto listed = s.provider().list_by_tag(s.install());
        ASSERT_TRUE(listed) << listed.error().text();

        const ownership::StepFacts engine_made{.made_by_engine = true};
        for (const auto& record : state.resources) {
            const Kind kind = *resources::parse_kind(*record.kind);
            SCOPED_TRACE(*record.kind);
            const auto found = std::find_if(listed->begin(), listed->end(), [&](const Found& f) {
                return f.kind == kind && text::iequals(f.id, ids.at(kind));
            });
            ASSERT_NE(found, listed->end()) << ids.at(kind) << " is not listed after its create";
            const auto held = [&](const state::Record& r, const Found& f) {
                return ownership::holds(s.install(), r, engine_made, f);
            };
            EXPECT_EQ(held(record, *found), ownership::Hold::made);
            const auto owner = ownership::owner_of(s.install(), state, steps, *found);
            ASSERT_NE(owner.record, nullptr) << "no record holds it";
            EXPECT_EQ(owner.record->id, record.id);
            auto created = record;
            created.status = state::Status::created;
            created.provider_id = ids.at(kind);
            EXPECT_EQ(held(created, *found), ownership::Hold::made);

            auto other = record;
            other.token = *record.token + "-other";
            EXPECT_EQ(held(other, *found), ownership::Hold::nothing) << "with another token";
            auto planned = record;
            planned.status = state::Status::planned;
            EXPECT_EQ(held(planned, *found), ownership::Hold::nothing) << "planned, under its name";
            auto bare = *found;
            bare.tags.erase(std::string(resources::token_tag));
            EXPECT_EQ(held(record, bare), ownership::Hold::nothing) << "without its token";
            EXPECT_EQ(ownership::owner_of(s.install(), state, steps, bare).record, nullptr)
                << "without its token";
            if (ownership::id_shows_name(kind)) {
                EXPECT_EQ(held(created, bare), ownership::Hold::nothing)
                    << "created, without its token, under a name";
            }
        }
    });
}

// A provider that makes no tunnel says why, and finds none under a token.
void expect_no_tunnel(Subject& s, const std::string& token) {
    EXPECT_FALSE(s.makes_no_tunnel().empty()) << "a provider without tunnels says why";
    const auto probed = s.provider().probe_by_token(Kind::tunnel, token);
    ASSERT_TRUE(probed) << probed.error().text();
    EXPECT_FALSE(*probed);
}

// A tunnel that stands under the planned name before the step's first create, untagged (an
// operator's own, or one of a plan written before tunnels carried a token) or under another
// store's token, is never the step's: the probe by token does not find it, the create makes
// nothing of it (it refuses what stands under the planned name alone, and makes its own beside
// what carries another token), nothing is written into it, and no record of the step holds it,
// so that neither a rollback nor a teardown deletes it.
TEST_P(ProviderConformance, ATunnelStandingUnderThePlannedNameIsNeverTakenWrittenIntoOrDeleted) {
    run("p10", [](Subject& s) {
        if (!s.tunnel("p10")) {
            expect_no_tunnel(s, "tok-p10-tunnel-0a1b2c3d4e5f");
            return;
        }
        struct Case {
            std::string what;
            std::string step;
            // The name of what stands, from the step's planned name.
            std::function<std::string(const std::string& planned)> standing;
            bool refused;
        };
        const std::vector<Case> cases = {
            {"untagged", "p10a", [](const std::string& planned) { return planned; }, true},
            {"another store's", "p10b",
             [](const std::string& planned) {
                 return resources::tunnel_name(planned, "tok-p10-other-9f8e7d6c5b4a");
             },
             false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            const auto made = *s.tunnel(c.step);
            const std::string token = "tok-p10-tunnel-0a1b2c3d4e5f";
            const auto tags = tags_of(s, made.step, token);
            const std::string planned = made.params["name"];
            s.provider().cloudflare_steps({{made.step.id, token, {}, "cf_api_token", planned}});
            const auto theirs = testkit::operator_tunnel(
                *cloudflare_fake, cloudflare_secret, "acc-1", c.standing(planned),
                testkit::operators_configuration(made.params["hostname"]));
            ASSERT_FALSE(theirs.empty());
            const auto as_made = testkit::tunnel_held(*cloudflare_fake, theirs);
            const std::string theirs_id = "acc-1/" + theirs;

            const auto probed = s.provider().probe_by_token(Kind::tunnel, token);
            ASSERT_TRUE(probed) << probed.error().text();
            EXPECT_FALSE(*probed) << "the probe by token found " << (*probed)->id;

            const auto created = s.provider().create(made.step, made.params, token, tags);
            if (c.refused) {
                ASSERT_FALSE(created) << "the create took " << *created;
                EXPECT_NE(created.error().text().find(
                              fmt::format("tunnel {} already exists and is not this installation's",
                                          json(planned).dump())),
                          std::string::npos)
                    << created.error().text();
            } else {
                ASSERT_TRUE(created) << created.error().text();
                EXPECT_NE(*created, theirs_id);
            }
            EXPECT_EQ(testkit::tunnel_held(*cloudflare_fake, theirs), as_made);

            // No record of the step holds it, whatever its status: the census counts it as
            // foreign and the teardown never deletes it.
            const auto listed = s.provider().list_by_tag(s.install());
            ASSERT_TRUE(listed) << listed.error().text();
            const auto found = std::find_if(listed->begin(), listed->end(),
                                            [&](const Found& f) { return f.id == theirs_id; });
            ASSERT_NE(found, listed->end()) << "what stands under the install's prefix is listed";
            const ownership::StepFacts engine_made{.made_by_engine = true};
            for (const auto status :
                 {state::Status::creating, state::Status::failed, state::Status::created}) {
                const state::Record record{
                    .id = made.step.id,
                    .kind = "tunnel",
                    .token = token,
                    .status = status,
                    .provider_id = created ? std::optional<std::string>(*created) : std::nullopt};
                EXPECT_EQ(ownership::holds(s.install(), record, engine_made, *found),
                          ownership::Hold::nothing)
                    << state::to_text(status);
            }
            // What a failed create's rollback asks for by the step's tag holds it no more.
            const auto tagged = s.provider().probe_by_tag(
                Kind::tunnel, std::string(resources::resource_tag), made.step.id);
            ASSERT_TRUE(tagged) << tagged.error().text();
            const state::Record creating{.id = made.step.id,
                                         .kind = "tunnel",
                                         .token = token,
                                         .status = state::Status::creating};
            for (const auto& f : *tagged) {
                if (f.id == theirs_id) {
                    EXPECT_EQ(ownership::holds(s.install(), creating, engine_made, f),
                              ownership::Hold::nothing);
                }
            }
            if (created) {
                ASSERT_TRUE(s.provider().delete_resource(Kind::tunnel, *created));
                EXPECT_EQ(testkit::tunnel_held(*cloudflare_fake, theirs), as_made);
            }
        }
    });
}

// A tunnel's create is three writes: a run stopped after the first (the tunnel stands under the
// name this step makes it under, unconfigured, with no CNAME) is found by the step's token and
// finished by the next run, the configuration and the CNAME written, and no second tunnel made.
TEST_P(ProviderConformance, ATunnelsCreateStoppedBeforeItsConfigurationIsFinishedByTheResume) {
    run("p11", [](Subject& s) {
        const auto made = s.tunnel("p11");
        if (!made) {
            expect_no_tunnel(s, "tok-p11-tunnel-0a1b2c3d4e5f");
            return;
        }
        const std::string token = "tok-p11-tunnel-0a1b2c3d4e5f";
        const auto tags = tags_of(s, made->step, token);
        const std::string planned = made->params["name"];
        s.provider().cloudflare_steps({{made->step.id, token, {}, "cf_api_token", planned}});
        const auto stopped =
            testkit::operator_tunnel(*cloudflare_fake, cloudflare_secret, "acc-1",
                                     resources::tunnel_name(planned, token), json());
        ASSERT_FALSE(stopped.empty());

        const auto found = s.provider().probe_by_token(Kind::tunnel, token);
        ASSERT_TRUE(found) << found.error().text();
        ASSERT_TRUE(*found) << "the stopped create's tunnel is not found by its token";
        EXPECT_EQ((*found)->id, "acc-1/" + stopped);
        const state::Record creating{.id = made->step.id,
                                     .kind = "tunnel",
                                     .token = token,
                                     .status = state::Status::creating};
        EXPECT_EQ(ownership::holds(s.install(), creating, {.made_by_engine = true}, **found,
                                   ownership::Lookup::token),
                  ownership::Hold::made);

        for (const auto* run : {"the resume", "a second resume"}) {
            SCOPED_TRACE(run);
            const auto finished =
                s.provider().finish_create(made->step, made->params, token, tags, **found);
            ASSERT_TRUE(finished) << finished.error().text();
            EXPECT_EQ(*finished, (*found)->id);
            const auto held = testkit::tunnel_held(*cloudflare_fake, stopped);
            ASSERT_TRUE(held);
            EXPECT_EQ((*held)["config"]["ingress"][0]["hostname"], made->params["hostname"])
                << held->dump();
            EXPECT_FALSE(testkit::tunnel_cname(*cloudflare_fake, *finished).empty());
            const auto listed = s.provider().list_by_tag(s.install());
            ASSERT_TRUE(listed) << listed.error().text();
            EXPECT_EQ(std::count_if(listed->begin(), listed->end(),
                                    [](const Found& f) { return f.kind == Kind::tunnel; }),
                      1);
        }
    });
}

// A name is anyone's to take. What stands under a step's planned name before the step's first
// create (untagged, the operator's, another installation's, another store's of the install id,
// or carrying the step's token alone) fails the create with the standing code, is not written
// into, and is held by no record of the step, so no rollback or teardown ever deletes it. Beside
// it, what the step's own create left when it stopped before its tags (a bucket made and not yet
// tagged: untagged and empty) is still taken, by the record whose create went out and only as
// holding no data, and its create is finished.
TEST_P(ProviderConformance, WhatStandsUnderAPlannedNameBeforeTheFirstCreateIsNeverTaken) {
    run("p12", [](Subject& s) {
        const std::string token = "tok-p12-step-0a1b2c3d";
        struct Case {
            std::string what;
            std::function<resources::Tags(const resources::Step&)> tags;
        };
        const std::vector<Case> cases = {
            {"untagged", [](const resources::Step&) { return resources::Tags{}; }},
            {"the operator's",
             [](const resources::Step&) {
                 return resources::Tags{{"team", "ops"}};
             }},
            {"another installation's",
             [&](const resources::Step& step) {
                 return resources::tags("conform-another", step.id, token);
             }},
            {"another store's",
             [&](const resources::Step& step) {
                 return resources::tags(s.install(), step.id, "tok-p12-another-store");
             }},
            {"the step's token alone",
             [&](const resources::Step&) {
                 return resources::Tags{{std::string(resources::token_tag), token}};
             }},
        };
        for (std::size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(cases[i].what);
            for (const auto& made : s.named(fmt::format("p12s{}", i))) {
                const Kind kind = made.step.kind;
                SCOPED_TRACE(resources::to_text(kind));
                s.stand_under_name(made, cases[i].tags(made.step));
                const auto before = s.under_name(made);
                const auto refused = s.provider().create(made.step, made.params, token,
                                                         tags_of(s, made.step, token));
                ASSERT_FALSE(refused) << "taken: " << *refused;
                EXPECT_TRUE(met_another_standing(refused.error())) << named(refused.error());
                EXPECT_EQ(s.under_name(made), before) << "written into";

                // Whatever look-up finds it, no record of the step's create holds it: by its
                // token, under the install tag, or by its planned name, as the create's record, as
                // the record of the create that made it or as one that keeps its id.
                const state::Record creating{.id = made.step.id,
                                             .kind = std::string(resources::to_text(kind)),
                                             .token = token,
                                             .status = state::Status::creating};
                const auto none_holds = [&](const Found& found, ownership::Lookup lookup) {
                    auto created = creating;
                    created.status = state::Status::created;
                    created.provider_id = found.id;
                    for (const auto& record : {creating, created}) {
                        EXPECT_EQ(ownership::holds(s.install(), record, {.made_by_engine = true},
                                                   found, lookup),
                                  ownership::Hold::nothing)
                            << found.id << " held by a record " << state::to_text(record.status);
                    }
                };
                const auto by_token = s.provider().probe_by_token(kind, token);
                ASSERT_TRUE(by_token) << by_token.error().text();
                if (*by_token) {
                    none_holds(**by_token, ownership::Lookup::token);
                }
                const auto listed = s.provider().list_by_tag(s.install());
                ASSERT_TRUE(listed) << listed.error().text();
                for (const auto& found : *listed) {
                    if (found.kind == kind) {
                        none_holds(found, ownership::Lookup::tags);
                    }
                }
                const auto by_name = s.provider().probe_by_id(kind, s.planned_id(made));
                ASSERT_TRUE(by_name) << by_name.error().text();
                ASSERT_TRUE(*by_name) << "what stands under the name is not found by it";
                none_holds(**by_name, ownership::Lookup::named_id);
            }
        }

        const std::string own = "tok-p12-own-4e5f6a7b";
        for (const auto& made : s.named("p12own")) {
            const Kind kind = made.step.kind;
            SCOPED_TRACE(resources::to_text(kind));
            if (resources::owner_facts(kind).planned != resources::OwnerFacts::Planned::name) {
                continue; // its tags go with its first request: it never stands untagged
            }
            const auto tags = tags_of(s, made.step, own);
            s.stop_before_tags(made, own, tags);
            const auto by_token = s.provider().probe_by_token(kind, own);
            ASSERT_TRUE(by_token) << by_token.error().text();
            EXPECT_FALSE(*by_token) << "an untagged resource found by its token";
            const auto found = s.provider().probe_by_id(kind, s.planned_id(made));
            ASSERT_TRUE(found) << found.error().text();
            ASSERT_TRUE(*found) << "the stopped create's resource is not found by its name";
            EXPECT_TRUE((*found)->tags.empty());
            const state::Record creating{.id = made.step.id,
                                         .kind = std::string(resources::to_text(kind)),
                                         .token = own,
                                         .status = state::Status::creating};
            EXPECT_EQ(ownership::holds(s.install(), creating, {.made_by_engine = true}, **found,
                                       ownership::Lookup::named_empty),
                      ownership::Hold::made);
            const auto finished =
                s.provider().finish_create(made.step, made.params, own, tags, **found);
            ASSERT_TRUE(finished) << finished.error().text();
            const auto again = s.provider().probe_by_token(kind, own);
            ASSERT_TRUE(again) << again.error().text();
            ASSERT_TRUE(*again) << "the finished create is not found by its token";
            EXPECT_TRUE(carries(**again, tags));
            auto created = creating;
            created.status = state::Status::created;
            created.provider_id = *finished;
            EXPECT_EQ(ownership::holds(s.install(), created, {.made_by_engine = true}, **again),
                      ownership::Hold::made);
        }
    });
}

INSTANTIATE_TEST_SUITE_P(InMemory, ProviderConformance, ::testing::Values(in_memory()));
INSTANTIATE_TEST_SUITE_P(Recorder, ProviderConformance, ::testing::Values(recorder()));
INSTANTIATE_TEST_SUITE_P(Replayer, ProviderConformance, ::testing::Values(replayer()));
INSTANTIATE_TEST_SUITE_P(LiveAwsAgainstMoto, ProviderConformance,
                         ::testing::Values(live_aws_on_moto()));
INSTANTIATE_TEST_SUITE_P(LiveAzureAgainstAzureFake, ProviderConformance,
                         ::testing::Values(live_azure_on_fake()));

} // namespace
} // namespace dizazuzaviru::apply::provider::conformance_test
