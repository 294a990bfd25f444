// The calls one shape (b) apply makes per step: a plan of the example needs made by the built
// binary against moto, then applied in this process through the live AWS provider wrapped in a
// counter, with every AWS request the provider sends counted by operation. Prints one line per
// step: its id, kind, the provider operations the engine called for it and the AWS requests
// those sent. The engine's ideal for a new step is one probe and one create.
//
// Needs python3 with moto and boto3 (the test peers); reaches nothing but loopback. The box's
// readiness port is answered by an in-process stand-in, so nothing listens on the machine.
#include "apply/engine.hpp"
#include "apply/provider.hpp"
#include "apply/state.hpp"
#include "aws/aws_call.hpp"
#include "aws/aws_endpoint.hpp"
#include "base/clock.hpp"
#include "base/env.hpp"
#include "live_aws/live_aws.hpp"
#include "live_aws/tcp.hpp"
#include "loopback.hpp"
#include "resources/kinds.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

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

// Starts a program with this process's environment plus `more`, its output streams into `log`
// (or `out` for standard output when given); returns its process id, or -1.
pid_t spawn(const std::string& program, const std::vector<std::string>& args, const Env& more,
            const fs::path& log, const std::optional<fs::path>& out = std::nullopt) {
    std::vector<std::string> argv_text = {program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    Env merged;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        if (eq != std::string::npos) {
            merged[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
    }
    for (const auto& [k, v] : more) {
        merged[k] = v;
    }
    // Nothing of the machine's own AWS set-up reaches a child.
    for (const char* name :
         {"AWS_PROFILE", "AWS_ROLE_ARN", "AWS_SESSION_TOKEN", "AWS_WEB_IDENTITY_TOKEN_FILE",
          "AWS_CONTAINER_CREDENTIALS_FULL_URI", "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"}) {
        merged.erase(name);
    }
    std::vector<std::string> env_text;
    for (const auto& [k, v] : merged) {
        env_text.push_back(k + "=" + v);
    }
    std::vector<char*> envp;
    for (auto& e : env_text) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out_path = (out ? *out : log).string();
    const std::string log_path = log.string();
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    pid_t pid = -1;
    const int spawned =
        posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

int wait_for(pid_t pid) {
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void stop(pid_t pid) {
    if (pid > 0) {
        kill(pid, SIGTERM);
        wait_for(pid);
    }
}

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every readiness connect succeeds at once, to the numeric address asked for.
class AnsweringTcp final : public apply::live_aws::Tcp {
public:
    std::optional<std::vector<apply::live_aws::SocketAddress>>
    resolve(std::string_view host, std::uint16_t port) override {
        return std::vector<apply::live_aws::SocketAddress>{{AF_INET, std::string(host), port}};
    }
    bool connect(const apply::live_aws::SocketAddress&, clock::Duration) override { return true; }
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
                       const fs::path& dir) {
    Env planning = aws;
    planning["DIZAZUZAVIRU_PROVIDER"] = "live";
    planning["DIZAZUZAVIRU_TODAY"] = "2026-12-15";
    const pid_t planner = spawn(DIZAZUZAVIRU_BINARY,
                                {"plan", source_dir + "/examples/needs-aws.json", "--shape", "b",
                                 "--name", name, "--token-seed", "0123456789abcdef", "--offline",
                                 "--price-cache", (dir / "prices").string(), "--json"},
                                planning, dir / "plan.log", dir / "plan.json");
    if (wait_for(planner) != 0) {
        return "the plan failed: " + slurp(dir / "plan.log");
    }
    const json plan = json::parse(slurp(dir / "plan.json"));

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
    apply::Engine engine(counting, store);
    auto applied = engine.apply(plan, {});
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

int fail(const std::string& message, const fs::path& dir) {
    std::fprintf(stderr, "bench_apply_calls: %s\n(logs kept in %s)\n", message.c_str(),
                 dir.c_str());
    return 1;
}

} // namespace

int main() {
    char pattern[] = "/tmp/bench-apply-calls-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = pattern;
    fs::create_directories(dir / "home" / ".aws");
    fs::create_directories(dir / "console");
    fs::copy(source_dir + "/examples/prices", dir / "prices", fs::copy_options::recursive);
    // Room for both installations' machines and addresses.
    { std::ofstream(dir / "quotas.json") << R"({"ec2/L-1216C47A": 64, "ec2/L-0263D0A3": 10})"; }

    const std::string fakes = source_dir + "/tests/fakes/";
    const int moto_port = bench::free_port();
    const pid_t moto =
        spawn("python3", {fakes + "moto_patched.py", "-p", std::to_string(moto_port)},
              {{"MOTO_AMIS_PATH", fakes + "amis.json"},
               {"MOTO_IAM_LOAD_MANAGED_POLICIES", "true"},
               {"MOTO_ACM_VALIDATION_WAIT", "1"},
               {"DIZAZUZAVIRU_MOTO_CONSOLE_DIR", (dir / "console").string()},
               {"DIZAZUZAVIRU_MOTO_QUOTAS", (dir / "quotas.json").string()}},
              dir / "moto.log");
    const int dlm_port = bench::free_port();
    const pid_t dlm = spawn("python3",
                            {fakes + "dlm_fake.py", "--port", std::to_string(dlm_port), "--log",
                             (dir / "dlm.jsonl").string()},
                            {}, dir / "dlm.log");
    struct Stopper {
        pid_t a, b;
        ~Stopper() {
            stop(a);
            stop(b);
        }
    } stopper{moto, dlm};
    // moto loads its managed policies before it answers: allow it a minute.
    bool up = false;
    for (int i = 0; i < 6 && !up; ++i) {
        up = bench::answers(moto_port);
    }
    if (!up || !bench::answers(dlm_port)) {
        return fail("moto or the DLM fake did not start (python3 with moto and boto3 is needed)",
                    dir);
    }

    const std::string home = (dir / "home").string();
    const Env aws = {
        {"AWS_ENDPOINT_URL", fmt::format("http://127.0.0.1:{}", moto_port)},
        {"AWS_ENDPOINT_URL_DLM", fmt::format("http://127.0.0.1:{}", dlm_port)},
        {"AWS_ACCESS_KEY_ID", "AKIAFAKEKEY000000000"},
        {"AWS_SECRET_ACCESS_KEY", "fake-secret-key-never-real"},
        {"AWS_EC2_METADATA_DISABLED", "true"},
        {"AWS_REGION", region},
        {"AWS_DEFAULT_REGION", region},
        {"HOME", home},
        {"AWS_CONFIG_FILE", home + "/.aws/config"},
        {"AWS_SHARED_CREDENTIALS_FILE", home + "/.aws/credentials"},
        {"DIZAZUZAVIRU_HOME", (dir / "store").string()},
    };
    // The second install is applied while the first stands: the account then holds one
    // installation's buckets, roles and profiles, which the listing probes read one by one,
    // and the gateway endpoint, which the second plan adopts.
    const std::vector<std::pair<std::string, std::string>> runs = {
        {"calls", "into an empty account"}, {"again", "beside the first installation"}};
    for (const auto& [name, about] : runs) {
        if (auto failed = apply_once(name, about, aws, dir); !failed.empty()) {
            return fail(failed, dir);
        }
    }
    fs::remove_all(dir);
    return 0;
}
