// The AWS peers of the tests and what tests do with them: moto's server with the patches of
// tests/fakes/moto_patched.py, the loopback Data Lifecycle Manager fake of tests/fakes/dlm_fake.py,
// the environment a provider or the built tool gets to reach them, fixtures made with boto3, and
// the count of what stands under an installation's tag.
#pragma once

#include "support/process.hpp"
#include "support/tempdir.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dizazuzaviru::testkit {

// The access key the peers are reached with; no real account accepts it.
inline constexpr std::string_view fake_access_key = "AKIAFAKEKEY000000000";
inline constexpr std::string_view fake_secret_key = "fake-secret-key-never-real";

// The image name pattern of the plans' machines, and the names of the two images the peer's image
// list holds for it (newest first).
inline constexpr std::string_view ubuntu_image_pattern =
    "ubuntu/images/hvm-ssd-gp3/ubuntu-*-26.04-amd64-server-*";
inline constexpr std::string_view ubuntu_image_owner = "099720109477";
inline constexpr std::string_view newest_ubuntu_image =
    "ubuntu/images/hvm-ssd-gp3/ubuntu-resolute-26.04-amd64-server-20260301";
inline constexpr std::string_view newest_ubuntu_image_id = "ami-0a1b2c3d4e5f60718";

// Both peers on 127.0.0.1, each on a free port, stopped by process id when this goes. moto starts
// with MOTO_AMIS_PATH = tests/fakes/amis.json, MOTO_IAM_LOAD_MANAGED_POLICIES=true and
// MOTO_ACM_VALIDATION_WAIT=1. A test first requires
// DIZAZUZAVIRU_REQUIRE_PEERS(Peer::moto, Peer::boto3); `started()` then says whether both
// answered, `log()` what they printed (after why one did not start, when one did not). One instance
// is usually shared by a test suite (SetUpTestSuite), tests keeping apart by their install ids.
class AwsPeers {
public:
    AwsPeers();
    ~AwsPeers();
    AwsPeers(const AwsPeers&) = delete;
    AwsPeers& operator=(const AwsPeers&) = delete;

    bool started() const { return moto_pid_ > 0 && dlm_pid_ > 0; }
    std::string log() const;
    std::string moto_url() const;
    std::string dlm_url() const;

    // What a provider or the tool needs to reach the peers and nothing else: AWS_ENDPOINT_URL
    // (moto), AWS_ENDPOINT_URL_DLM (the fake), the fake credentials,
    // AWS_EC2_METADATA_DISABLED=true, AWS_REGION and AWS_DEFAULT_REGION, and HOME, AWS_CONFIG_FILE
    // and AWS_SHARED_CREDENTIALS_FILE pointed into this harness's directory so no file of the
    // machine's user is read.
    std::map<std::string, std::string> env(std::string_view region = "us-east-1") const;
    // The same as changes for `run_program` / `run_tool`.
    std::map<std::string, std::optional<std::string>>
    run_env(std::string_view region = "us-east-1") const;

    // The console output moto answers for the instance from now on (an empty text: no output).
    void set_console(const std::string& instance_id, const std::string& bytes) const;
    // A quota value GetAWSDefaultServiceQuota answers from now on.
    void set_default_quota(const std::string& service, const std::string& code, double value);

    // Runs a python script with boto3 against the peers (env() set); the script's output and
    // exit status, as a python of its own would give them. Scripts run in a warm python,
    // tests/fakes/boto_runner.py, started on the first call (each run in a process forked for
    // it, so calls from several threads run at once and apart); when that cannot be had, each
    // in a python of its own, as said once on standard error.
    Outcome boto3(const std::string& script, std::string_view region = "us-east-1") const;
    // Starts one instance of the newest Ubuntu image (t3.micro) with the given tags and returns
    // its id; an empty text when it failed (the failure is printed by the test's assertion).
    std::string run_instance(const std::map<std::string, std::string>& tags = {},
                             std::string_view region = "us-east-1") const;

    // What stands under "dizazuzaviru:install" = install_id, by tests/fakes/count_tagged.py (run
    // as boto3() runs a script): a count per kind that has any, and "total" (0 means nothing is
    // left).
    nlohmann::json count_tagged(const std::string& install_id,
                                std::string_view region = "us-east-1") const;

    // Every request the DLM fake got, oldest first: method, path (with query), body.
    std::vector<nlohmann::json> dlm_requests() const;

private:
    // Runs the script text, or the file with `args`, in the runner or else in a python of its
    // own.
    Outcome run_boto3(const std::optional<std::string>& script, const std::string& file,
                      const std::vector<std::string>& args, std::string_view region) const;
    // The runner's port, the runner started on the first call; 0 when there is none.
    int runner_port() const;
    // The runner on `port` took no request: later runs each take a python of their own.
    void runner_gone(int port, const std::string& why) const;

    TempDir dir_;
    int moto_pid_ = -1;
    int moto_port_ = 0;
    int dlm_pid_ = -1;
    int dlm_port_ = 0;
    std::map<std::string, double> quotas_;
    mutable std::mutex runner_guard_;
    mutable bool runner_tried_ = false;
    mutable int runner_pid_ = -1;
    mutable int runner_port_ = 0;
    // Names the file of each script run in a python of its own.
    mutable std::atomic<int> scripts_ = 0;
    // Why a peer did not start, when one did not.
    std::string failures_;
};

} // namespace dizazuzaviru::testkit
