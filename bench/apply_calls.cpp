// The calls one shape (b) apply makes per step: a plan of the example needs made by the built
// binary against moto, then applied in this process through the live AWS provider wrapped in a
// counter, with every AWS request the provider sends counted by operation. Prints one line per
// step: its id, kind, the provider operations the engine called for it and the AWS requests
// those sent. The engine's ideal for a new step is one probe and one create.
//
// Needs python3 with moto and boto3; the peers start as the tests start them (tests/support),
// and nothing but loopback is reached. The box's
// readiness port is answered by an in-process stand-in, so nothing listens on the machine.
#include "apply/engine.hpp"
#include "aws/aws_call.hpp"
#include "aws/aws_endpoint.hpp"
#include "base/clock.hpp"
#include "base/env.hpp"
#include "live_aws/live_aws.hpp"
#include "provider/provider.hpp"
#include "provider/tcp.hpp"
#include "resources/kinds.hpp"
#include "store/state.hpp"
#include "support/aws_harness.hpp"
#include "support/home.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace dizazuzaviru;
namespace resources = dizazuzaviru::apply::resources;
using nlohmann::json;
using resources::Kind;
template <class T> using Result = apply::provider::Result<T>;

const std::string source_dir = DIZAZUZAVIRU_SOURCE_DIR;
// The region of the example needs; the provider takes its region from its environment.
constexpr const char* region = "eu-west-1";

using Env = std::map<std::string, std::string>;

// Every readiness connect succeeds at once, to the numeric address asked for.
class AnsweringTcp final : public apply::provider::Tcp {
public:
    std::optional<std::vector<apply::provider::SocketAddress>>
    resolve(std::string_view host, std::uint16_t port) override {
        return std::vector<apply::provider::SocketAddress>{{AF_INET, std::string(host), port}};
    }
    bool connect(const apply::provider::SocketAddress&, clock::Duration) override { return true; }
};

// What one step cost: the provider operations called for it and the AWS requests they sent.
struct Tally {
    // Each in the order of its first call.
    std::vector<std::pair<std::string, int>> operations;
    std::vector<std::pair<std::string, int>> requests;
};

void add(std::vector<std::pair<std::string, int>>& counts, const std::string& name) {
    for (auto& [known, n] : counts) {
        if (known == name) {
            ++n;
            return;
        }
    }
    counts.emplace_back(name, 1);
}

// "Name n, Name n" and the sum of the counts.
std::pair<std::string, int> listed(const std::vector<std::pair<std::string, int>>& counts) {
    std::string text;
    int sum = 0;
    for (const auto& [name, n] : counts) {
        text += fmt::format("{}{} {}", text.empty() ? "" : ", ", name, n);
        sum += n;
    }
    return {text, sum};
}

// Forwards every operation to the live provider and counts it against the plan step of its
// kind (a shape (b) plan has one step per kind). Operations without a kind go to the step in
// progress; anything after the last step's create goes to the run's close.
class Counting final : public apply::provider::Provider {
public:
    Counting(apply::provider::Provider& inner, const json& plan) : inner_(inner) {
        for (const auto& r : plan["resources"]) {
            const std::string id = r["id"];
            step_of_[r["kind"].get<std::string>()] = id;
            steps_.push_back(id);
            kinds_[id] = r["kind"];
        }
    }

    // Called by the AWS observer for each request.
    void request(const aws_call::Call& call, int attempt) {
        const std::string name =
            attempt == 1 ? call.operation : fmt::format("{} (attempt {})", call.operation, attempt);
        add(tallies_[current_].requests, name);
    }

    void print() const {
        std::vector<std::string> rows = steps_;
        rows.push_back(close_);
        int ops_total = 0;
        int requests_total = 0;
        for (const auto& id : rows) {
            const auto it = tallies_.find(id);
            if (it == tallies_.end()) {
                continue;
            }
            const auto [ops, op_count] = listed(it->second.operations);
            const auto [requests, request_count] = listed(it->second.requests);
            ops_total += op_count;
            requests_total += request_count;
            const auto kind = kinds_.find(id);
            std::printf("%-20s %-20s provider %d (%s) | AWS %d (%s)\n", id.c_str(),
                        kind == kinds_.end() ? "-" : kind->second.c_str(), op_count, ops.c_str(),
                        request_count, requests.c_str());
        }
        std::printf("total: %d provider calls, %d AWS requests\n", ops_total, requests_total);
    }

    apply::provider::Cloud cloud() override { return inner_.cloud(); }
    Result<std::string> create(const resources::Step& step, const json& params,
                               const std::string& token, const resources::Tags& tags) override {
        count("create", step.kind);
        auto made = inner_.create(step, params, token, tags);
        if (step.id == steps_.back()) {
            current_ = close_;
        }
        return made;
    }
    Result<std::optional<apply::provider::Found>> probe_by_token(Kind kind,
                                                                 const std::string& t) override {
        count("probe_by_token", kind);
        return inner_.probe_by_token(kind, t);
    }
    Result<std::optional<apply::provider::Found>> probe_by_id(Kind kind,
                                                              const std::string& id) override {
        count("probe_by_id", kind);
        return inner_.probe_by_id(kind, id);
    }
    Result<std::vector<apply::provider::Found>> probe_by_tag(Kind kind, const std::string& key,
                                                             const std::string& value) override {
        count("probe_by_tag", kind);
        return inner_.probe_by_tag(kind, key, value);
    }
    Result<void> delete_resource(Kind kind, const std::string& id) override {
        count("delete", kind);
        return inner_.delete_resource(kind, id);
    }
    Result<std::vector<apply::provider::Found>> list_by_tag(const std::string& install) override {
        count("list_by_tag");
        return inner_.list_by_tag(install);
    }
    Result<std::optional<apply::provider::Found>> adopt(Kind kind, const std::string& id,
                                                        const resources::Tags& tags) override {
        count("adopt", kind);
        return inner_.adopt(kind, id, tags);
    }
    Result<void> release(Kind kind, const std::string& id, const resources::Tags& tags) override {
        count("release", kind);
        return inner_.release(kind, id, tags);
    }
    Result<json> bucket_stats(Kind kind, const std::string& id, const std::string& since) override {
        count("bucket_stats", kind);
        return inner_.bucket_stats(kind, id, since);
    }
    Result<std::optional<std::string>> address_of(Kind kind, const std::string& id) override {
        count("address_of", kind);
        return inner_.address_of(kind, id);
    }
    void user_data_secrets(const apply::provider::Secrets& secrets) override {
        inner_.user_data_secrets(secrets);
    }
    Result<std::optional<json>> instance_facts(const std::string& id) override {
        count("instance_facts");
        return inner_.instance_facts(id);
    }
    Result<void> instance_stop(const std::string& id) override {
        count("instance_stop");
        return inner_.instance_stop(id);
    }
    Result<void> instance_start(const std::string& id) override {
        count("instance_start");
        return inner_.instance_start(id);
    }
    Result<std::optional<std::string>> instance_state(const std::string& id) override {
        count("instance_state");
        return inner_.instance_state(id);
    }
    Result<apply::provider::BootDiagnostics>
    boot_diagnostics(const std::string& id, const std::optional<std::string>& channel) override {
        count("boot_diagnostics");
        return inner_.boot_diagnostics(id, channel);
    }
    Result<std::optional<apply::provider::Validation>>
    certificate_validation(const std::string& id) override {
        count("certificate_validation");
        return inner_.certificate_validation(id);
    }
    std::vector<std::string> unread() override { return inner_.unread(); }
    Result<apply::provider::PostInstallOutcome> run_after_install(const resources::Step& step,
                                                                  const json& request) override {
        count("run_after_install", step.kind);
        return inner_.run_after_install(step, request);
    }
    Result<apply::provider::QuotaReading> quota(const apply::quota::QuotaSpec& spec,
                                                const std::string& in_region) override {
        count("quota");
        return inner_.quota(spec, in_region);
    }
    Result<std::vector<json>> list_versions(const std::string& bucket,
                                            const std::string& prefix) override {
        count("list_versions");
        return inner_.list_versions(bucket, prefix);
    }
    Result<std::string> snapshot_create(const std::string& volume, const std::string& description,
                                        const resources::Tags& tags) override {
        count("snapshot_create");
        return inner_.snapshot_create(volume, description, tags);
    }
    Result<std::optional<json>> snapshot_facts(const std::string& id) override {
        count("snapshot_facts");
        return inner_.snapshot_facts(id);
    }
    Result<std::optional<json>> s3_gateway_on_route_table(const std::optional<std::string>& network,
                                                          const std::string& service) override {
        count("s3_gateway_on_route_table");
        return inner_.s3_gateway_on_route_table(network, service);
    }

private:
    void count(const std::string& operation, std::optional<Kind> kind = std::nullopt) {
        if (kind && current_ != close_) {
            const auto it = step_of_.find(std::string(resources::to_text(*kind)));
            if (it != step_of_.end()) {
                current_ = it->second;
            }
        }
        add(tallies_[current_].operations, operation);
    }

    apply::provider::Provider& inner_;
    std::map<std::string, std::string> step_of_;
    std::map<std::string, std::string> kinds_;
    std::vector<std::string> steps_;
    const std::string close_ = "(after the steps)";
    std::string current_ = "(before the steps)";
    std::map<std::string, Tally> tallies_;
};

// Plans shape (b) of the example needs as `name` through the binary, applies it here through
// the counter and prints its table; the failure text, or empty.
std::string apply_once(const std::string& name, const std::string& about, const Env& aws,
                       const testkit::Home::Env& planning, const fs::path& dir) {
    const auto planned =
        testkit::run_tool({.args = {"plan", source_dir + "/examples/needs-aws.json", "--shape", "b",
                                    "--name", name, "--token-seed", "0123456789abcdef", "--offline",
                                    "--price-cache", (dir / "prices").string(), "--json"},
                           .env = planning});
    if (planned.status != 0) {
        return "the plan failed: " + planned.err;
    }
    const json plan = json::parse(planned.out);

    Counting* counter = nullptr;
    apply::live_aws::Options options;
    options.tcp = std::make_shared<AnsweringTcp>();
    options.observe = [&counter](const aws_call::Call& call, int attempt) {
        if (counter != nullptr) {
            counter->request(call, attempt);
        }
    };
    clock::SystemClock clock;
    auto live = apply::live_aws::LiveAws::make(plan["install_id"].get<std::string>(), clock,
                                               env::from_map(aws), std::move(options));
    if (!live) {
        return "no provider: " + live.error().text();
    }
    Counting counting(**live, plan);
    counter = &counting;
    apply::state::Store store(dir / "store", clock);
    auto typed = apply::plan_file::plan_from_json(plan);
    if (!typed) {
        return "the plan does not read: " + typed.error().message();
    }
    apply::Engine engine(counting, store);
    auto applied = engine.apply(*typed, {});
    if (!applied) {
        return "the apply failed: " + applied.error().message();
    }
    for (const auto& row : (*applied)["resources"]) {
        if (row["status"] != "created" && row["status"] != "adopted") {
            return "a step did not end created: " + row.dump();
        }
    }
    std::printf("shape (b) apply of examples/needs-aws.json against moto %s, per step:\n",
                about.c_str());
    counting.print();
    std::printf("\n");
    return {};
}

} // namespace

int main() {
    testkit::AwsPeers peers;
    if (!peers.started()) {
        std::fprintf(stderr,
                     "bench_apply_calls: moto or the DLM fake did not start (python3 with moto and "
                     "boto3 is needed)\n%s\n",
                     peers.log().c_str());
        return 1;
    }
    // Room for both installations' machines and addresses.
    peers.set_default_quota("ec2", "L-1216C47A", 64);
    peers.set_default_quota("ec2", "L-0263D0A3", 10);
    const testkit::TempDir dir;
    fs::copy(source_dir + "/examples/prices", dir / "prices", fs::copy_options::recursive);

    Env aws = peers.env(region);
    aws["DIZAZUZAVIRU_HOME"] = (dir / "store").string();
    auto planning = peers.run_env(region);
    planning["DIZAZUZAVIRU_HOME"] = (dir / "store").string();
    planning["DIZAZUZAVIRU_PROVIDER"] = "live";
    planning["DIZAZUZAVIRU_TODAY"] = "2026-12-15";
    // The second install is applied while the first stands: the account then holds one
    // installation's buckets, roles and profiles, which the listing probes read one by one,
    // and the gateway endpoint, which the second plan adopts.
    const std::vector<std::pair<std::string, std::string>> runs = {
        {"calls", "into an empty account"}, {"again", "beside the first installation"}};
    for (const auto& [name, about] : runs) {
        if (auto failed = apply_once(name, about, aws, planning, dir.path()); !failed.empty()) {
            std::fprintf(stderr, "bench_apply_calls: %s\n", failed.c_str());
            return 1;
        }
    }
    return 0;
}
