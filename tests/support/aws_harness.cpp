#include "support/aws_harness.hpp"

#include "net/net.hpp"
#include "support/peers.hpp"

#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <iostream>
#include <sstream>

namespace dizazuzaviru::testkit {
namespace {

std::string fakes(std::string_view name) {
    return fmt::format("{}/fakes/{}", DIZAZUZAVIRU_TESTS_DIR, name);
}

// What came back for a run sent to the runner: the HTTP status and body, or why no whole reply
// came (`failure`).
struct RunnerReply {
    int code = 0;
    std::string body = {};
    std::string failure = {};
};

// POSTs `body` to the runner on 127.0.0.1:`port`, going out once and never again beneath us.
// None when it never left, so that nothing of it ran.
std::optional<RunnerReply> post_to_runner(int port, const std::string& body, std::string& why) {
    net::Options options;
    // The reply carries the script's exit status and output, so it can't come before the script
    // has ended; the wait has to cover a whole slow run.
    options.read_timeout = std::chrono::minutes{10};
    net::Client client(options);
    const net::Request request{.method = "POST",
                               .url = fmt::format("http://127.0.0.1:{}/", port),
                               .headers = {{"Content-Type", "application/json"}},
                               .body = body,
                               .repeat = net::Repeat::once};
    auto response = client.send(request);
    if (!response) {
        // This split decides whether the caller may run the script again. An unsent request gives
        // none and fills `why`; after sending, even a broken connection counts as a reply with
        // `failure` set, since the script may have run.
        if (!response.error().sent) {
            why = fmt::format("connecting to 127.0.0.1:{} failed: {}", port,
                              response.error().message);
            return std::nullopt;
        }
        return RunnerReply{.failure = response.error().message};
    }
    auto text = (*response)->read_text();
    if (!text) {
        return RunnerReply{.failure = "reading the reply failed: " + text.error()};
    }
    return RunnerReply{.code = (*response)->status(), .body = std::move(*text)};
}

} // namespace

// Throws nothing when a python is missing: it returns before any directory or child is made. A
// peer that fails to start is noted in failures_, which log() puts first.
AwsPeers::AwsPeers() {
    const std::string moto_python = python_for(Peer::moto);
    const std::string python = python_for(Peer::python3);
    if (moto_python.empty() || python.empty()) {
        return;
    }
    // These paths and the quota file are made before moto starts because its environment names
    // them. The quotas begin as an empty object, so the file is valid JSON from the start.
    std::filesystem::create_directories(dir_ / "console");
    std::filesystem::create_directories(dir_ / "home");
    dir_.write("quotas.json", "{}");
    const auto moto =
        start_listener(moto_python, {fakes("moto_patched.py"), "-p", "{port}"},
                       {{"MOTO_AMIS_PATH", fakes("amis.json")},
                        {"MOTO_IAM_LOAD_MANAGED_POLICIES", "true"},
                        {"MOTO_ACM_VALIDATION_WAIT", "1"},
                        {"DIZAZUZAVIRU_MOTO_CONSOLE_DIR", (dir_ / "console").string()},
                        {"DIZAZUZAVIRU_MOTO_QUOTAS", (dir_ / "quotas.json").string()}},
                       (dir_ / "moto.log").string(), 60.0);
    moto_pid_ = moto.pid;
    moto_port_ = moto.port;
    failures_ = moto.failure.empty() ? "" : "moto: " + moto.failure + "\n";
    const auto dlm = start_listener(
        python, {fakes("dlm_fake.py"), "--port", "{port}", "--log", (dir_ / "dlm.jsonl").string()},
        {}, (dir_ / "dlm.log").string(), 10.0);
    dlm_pid_ = dlm.pid;
    dlm_port_ = dlm.port;
    // Appended, not assigned, so a moto failure noted above is kept and both can be reported.
    failures_ += dlm.failure.empty() ? "" : "dlm fake: " + dlm.failure + "\n";
}

// The body runs before members are destroyed, so the children are stopped while dir_ still exists.
// It reads runner_pid_ without the lock: no other thread may still be using this object.
AwsPeers::~AwsPeers() {
    stop_child(runner_pid_);
    stop_child(moto_pid_);
    stop_child(dlm_pid_);
}

std::string AwsPeers::log() const {
    return failures_ + "moto: " + slurp(dir_ / "moto.log") + "\ndlm fake: "
           + slurp(dir_ / "dlm.log") + "\nboto3 runner: " + slurp(dir_ / "runner.log");
}

std::string AwsPeers::moto_url() const {
    return fmt::format("http://127.0.0.1:{}", moto_port_);
}

std::string AwsPeers::dlm_url() const {
    return fmt::format("http://127.0.0.1:{}", dlm_port_);
}

// Home and both AWS file variables point below dir_, which keeps the settings and credentials in
// the user's real home out of a child. The region goes under two names because boto3 reads
// AWS_DEFAULT_REGION while other SDKs read AWS_REGION.
std::map<std::string, std::string> AwsPeers::env(std::string_view region) const {
    const auto home = (dir_ / "home").string();
    return {{"AWS_ENDPOINT_URL", moto_url()},
            {"AWS_ENDPOINT_URL_DLM", dlm_url()},
            {"AWS_ACCESS_KEY_ID", std::string(fake_access_key)},
            {"AWS_SECRET_ACCESS_KEY", std::string(fake_secret_key)},
            {"AWS_EC2_METADATA_DISABLED", "true"},
            {"AWS_REGION", std::string(region)},
            {"AWS_DEFAULT_REGION", std::string(region)},
            {"HOME", home},
            {"AWS_CONFIG_FILE", home + "/.aws/config"},
            {"AWS_SHARED_CREDENTIALS_FILE", home + "/.aws/credentials"}};
}

// A variable with no value is one to be taken out of the child's environment, which an ordinary
// map of texts couldn't express. run_boto3 sends it to the runner as a JSON null.
std::map<std::string, std::optional<std::string>> AwsPeers::run_env(std::string_view region) const {
    std::map<std::string, std::optional<std::string>> out;
    for (const auto& [key, value] : env(region)) {
        out[key] = value;
    }
    // Nothing of the machine's own AWS set-up may reach a test's child.
    for (const auto* name :
         {"AWS_PROFILE", "AWS_ROLE_ARN", "AWS_SESSION_TOKEN", "AWS_WEB_IDENTITY_TOKEN_FILE",
          "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "AWS_CONTAINER_CREDENTIALS_FULL_URI"}) {
        out[name] = std::nullopt;
    }
    return out;
}

void AwsPeers::set_console(const std::string& instance_id, const std::string& bytes) const {
    dir_.write("console/" + instance_id, bytes);
}

// The whole map is written each time, so quotas set earlier stay in the file and a repeated pair
// takes the newer value. For example "ec2", "L-1" and 64 give {"ec2/L-1":64.0}. No lock is taken,
// so calls must not overlap.
void AwsPeers::set_default_quota(const std::string& service, const std::string& code,
                                 double value) {
    quotas_[service + "/" + code] = value;
    dir_.write("quotas.json", nlohmann::json(quotas_).dump());
}

// Returns 0 when there is no runner to use. The lock is held through the whole start, so threads
// arriving together wait for one runner and don't each start their own.
int AwsPeers::runner_port() const {
    const std::lock_guard lock(runner_guard_);
    if (!runner_tried_) {
        // Set before the attempt, so a failed start is not tried again on later calls.
        runner_tried_ = true;
        const auto started =
            start_listener(python_for(Peer::boto3), {fakes("boto_runner.py"), "--port", "{port}"},
                           run_env(), (dir_ / "runner.log").string(), 60.0);
        runner_pid_ = started.pid;
        runner_port_ = started.pid > 0 ? started.port : 0;
        if (started.pid <= 0) {
            std::cerr << "the boto3 runner did not start (" << started.failure
                      << "); each boto3 script runs in a python of its own: "
                      << slurp(dir_ / "runner.log") << std::endl;
        }
    }
    return runner_port_;
}

// Several threads may find the same runner gone. The first sets the port to 0 and reports it; the
// rest no longer match and stay silent. As runner_tried_ stays true, no new runner is started, and
// runner_pid_ is kept for the destructor to stop.
void AwsPeers::runner_gone(int port, const std::string& why) const {
    const std::lock_guard lock(runner_guard_);
    if (runner_port_ == port) {
        runner_port_ = 0;
        std::cerr << "the boto3 runner took no run (" << why
                  << "); each boto3 script runs in a python of its own from now on: "
                  << slurp(dir_ / "runner.log") << std::endl;
    }
}

// Runs `script` when it has a value, otherwise `file`. The words become "-c", script, args or
// file, args; with the runner they serve only to show the command in the outcome.
Outcome AwsPeers::run_boto3(const std::optional<std::string>& script, const std::string& file,
                            const std::vector<std::string>& args, std::string_view region) const {
    const std::string python = python_for(Peer::boto3);
    std::vector<std::string> words = args;
    words.insert(words.begin(), script ? "-c" : file);
    if (script) {
        words.insert(words.begin() + 1, *script);
    }
    if (const int port = runner_port(); port > 0) {
        nlohmann::json changes = nlohmann::json::object();
        for (const auto& [name, value] : run_env(region)) {
            changes[name] = value ? nlohmann::json(*value) : nlohmann::json();
        }
        nlohmann::json asked = {{"args", args}, {"env", changes}};
        if (script) {
            asked["script"] = *script;
        } else {
            asked["file"] = file;
        }
        std::string why;
        // None means the request never left, so falling through to a local python can't run the
        // script twice. Any reply, even a failed one, ends the call inside this block.
        if (const auto reply = post_to_runner(port, asked.dump(), why)) {
            Outcome outcome;
            outcome.command = command_line(python, words);
            // Parsing without exceptions turns a malformed body into a discarded value, which is
            // not an object. That test must come before the value() calls, since value() throws on
            // anything but an object; a missing member yields null and fails its type check.
            const auto answer = nlohmann::json::parse(reply->body, nullptr, false);
            if (reply->failure.empty() && reply->code == 200 && answer.is_object()
                && answer.value("status", nlohmann::json()).is_number_integer()
                && answer.value("out", nlohmann::json()).is_string()
                && answer.value("err", nlohmann::json()).is_string()) {
                outcome.status = answer["status"].get<int>();
                outcome.out = answer["out"].get<std::string>();
                outcome.err = answer["err"].get<std::string>();
            } else {
                // The run may have been made: it is not made again.
                outcome.err = fmt::format("the boto3 runner gave no answer to the run: {}",
                                          reply->failure.empty()
                                              ? fmt::format("HTTP {}: {}", reply->code, reply->body)
                                              : reply->failure);
            }
            return outcome;
        }
        runner_gone(port, why);
    }
    if (!script) {
        return run_program(python, {.args = words, .env = run_env(region)});
    }
    // A file of its own for each run: runs from several threads at once never meet in one.
    const auto path = dir_.write(fmt::format("script-{}.py", ++scripts_), *script);
    auto outcome = run_program(python, {.args = {path.string()}, .env = run_env(region)});
    std::error_code ignored;
    // The error_code form keeps a failed removal from throwing away the outcome of a finished run.
    std::filesystem::remove(path, ignored);
    return outcome;
}

Outcome AwsPeers::boto3(const std::string& script, std::string_view region) const {
    // Older botocore releases ignore the endpoint variables: without this every client of the
    // script would reach the real AWS.
    const auto prelude =
        fmt::format("import sys\nsys.path.insert(0, {})\nimport aws_endpoints\n",
                    nlohmann::json(std::string(DIZAZUZAVIRU_TESTS_DIR) + "/fakes").dump());
    return run_boto3(prelude + script, "", {}, region);
}

std::string AwsPeers::run_instance(const std::map<std::string, std::string>& tags,
                                   std::string_view region) const {
    nlohmann::json tag_list = nlohmann::json::array();
    for (const auto& [key, value] : tags) {
        tag_list.push_back({{"Key", key}, {"Value", value}});
    }
    // The tags are dumped twice: once to JSON, then as a quoted literal that json.loads unpacks in
    // Python. No tags give "[]", an empty list, so TagSpecifications is left out of the call.
    // Doubled braces are fmt's escape for single ones.
    const auto script = fmt::format(R"(import boto3, json
ec2 = boto3.client("ec2")
spec = json.loads({})
kw = {{"TagSpecifications": [{{"ResourceType": "instance", "Tags": spec}}]}} if spec else {{}}
reply = ec2.run_instances(ImageId="{}", MinCount=1, MaxCount=1, InstanceType="t3.micro", **kw)
print(reply["Instances"][0]["InstanceId"])
)",
                                    nlohmann::json(tag_list.dump()).dump(), newest_ubuntu_image_id);
    const auto outcome = boto3(script, region);
    // A failed script yields an empty id, so callers must check for that before using it.
    if (outcome.status != 0) {
        return {};
    }
    std::string id = outcome.out;
    // Python's print ends the line, so "i-1\r\n" must be cut to "i-1" to serve as an id.
    while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) {
        id.pop_back();
    }
    return id;
}

// A failed run comes back as an object with "error". Output that isn't JSON gives a discarded
// value and no exception, so callers need to test for both.
nlohmann::json AwsPeers::count_tagged(const std::string& install_id,
                                      std::string_view region) const {
    const auto outcome = run_boto3(std::nullopt, fakes("count_tagged.py"), {install_id}, region);
    if (outcome.status != 0) {
        return {{"error", outcome.err}};
    }
    return nlohmann::json::parse(outcome.out, nullptr, false);
}

// Reads the log from its start on each call, so the result holds all requests logged so far and
// not just those since the last call. Blank lines are skipped, but a line that isn't whole JSON
// throws.
std::vector<nlohmann::json> AwsPeers::dlm_requests() const {
    std::vector<nlohmann::json> out;
    std::istringstream lines(slurp(dir_ / "dlm.jsonl"));
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty()) {
            out.push_back(nlohmann::json::parse(line));
        }
    }
    return out;
}

} // namespace dizazuzaviru::testkit
