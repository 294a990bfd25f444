// A post-install step through the built binary and the live AWS provider against a loopback SSM
// endpoint whose commands run the tool's real wrapper on one throw-away box
// (tests/fakes/ssm_box.py), every other service being moto's: a SendCommand whose reply is lost
// after the command ran, then the resume. The script runs once; the resume hands back its
// recorded result.
#include "live_aws/moto_suite.hpp"
#include "resources/machine.hpp"
#include "resources/steps.hpp"
#include "support/engine_plans.hpp"
#include "support/home.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace dizazuzaviru::testkit::post_install_once_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The loopback SSM endpoint and its box, stopped by its process id when this goes.
struct SsmBox {
    TempDir dir;
    Listener listener;

    explicit SsmBox(int drop_send_replies) {
        fs::create_directories(dir / "root" / "etc" / "zizizoz");
        dir.write("root/etc/zizizoz/pg-password", "pw");
        listener = start_listener(python_for(Peer::python3),
                                  {std::string(DIZAZUZAVIRU_TESTS_DIR) + "/fakes/ssm_box.py",
                                   "--port", "{port}", "--box", dir.path().string(),
                                   "--drop-send-replies", std::to_string(drop_send_replies),
                                   "--log", (dir / "requests.jsonl").string()},
                                  {}, (dir / "server.log").string(), 10.0);
        EXPECT_GT(listener.pid, 0) << slurp(dir / "server.log");
    }
    ~SsmBox() {
        if (listener.pid > 0) {
            stop_child(listener.pid);
        }
    }
    SsmBox(const SsmBox&) = delete;
    SsmBox& operator=(const SsmBox&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(listener.port); }
    std::size_t sent(std::string_view target) const {
        std::istringstream lines(slurp(dir / "requests.jsonl"));
        std::size_t count = 0;
        for (std::string line; std::getline(lines, line);) {
            count += !line.empty() && json::parse(line)["target"] == target ? 1u : 0u;
        }
        return count;
    }
    // How often the overlay's script itself ran on the box.
    std::size_t script_runs() const {
        const auto runs = slurp(dir / "root" / "var" / "log" / "runs");
        return static_cast<std::size_t>(std::count(runs.begin(), runs.end(), '\n'));
    }
};

// A plan of one post-install step on instance i-0abc that runs `script` within `timeout` s.
json migrate_plan(const std::string& script, int timeout) {
    using apply::resources::Kind;
    return plan_of({apply::resources::step("post-install-migrate", Kind::post_install,
                                           json{{"instance", "i-0abc"},
                                                {"script", script},
                                                {"idempotency_key", "migrate-1"},
                                                {"timeout_seconds", timeout},
                                                {"channel", "ssm"},
                                                {"install_id", plan_install},
                                                {"overlay", "erp/migrate"}},
                                           {})});
}

class PostInstallOnceAgainstMoto : public apply::live_aws::MotoSuite {
protected:
    void SetUp() override { connect_binary(home, "eu-west-1"); }

    Home home;
};

TEST_F(PostInstallOnceAgainstMoto, ALostSendCommandReplyAndTheResumeRunTheScriptOnce) {
    DIZAZUZAVIRU_NEED_PEERS("bash", "unshare", "base64", "flock");
    SsmBox box(1);
    ASSERT_GT(box.listener.pid, 0);
    TempDir dir;
    const auto plan = migrate_plan(
        "#!/bin/bash\necho ran >>/var/log/runs\necho 'migrated 3 tenants'\necho migrate=ok\n", 60);
    const auto plan_path = dir.write("plan.json", plan.dump());
    // A fresh apply lists what stands under its install id first, from moto.
    const Home::Env env = {{"AWS_ENDPOINT_URL_SSM", box.url()}};

    const auto first = home.run({"apply", plan_path.string(), "--json"}, env);
    EXPECT_EQ(first.status, 2) << first.out << first.err;
    EXPECT_NE(first.out.find("SendCommand"), std::string::npos) << first.out;
    EXPECT_EQ(box.sent("SendCommand"), 1u);
    EXPECT_EQ(box.script_runs(), 1u);

    const auto resumed = home.run({"apply", "--resume", plan_install, "--json"}, env);
    ASSERT_EQ(resumed.status, 0) << resumed.out << resumed.err;
    EXPECT_EQ(box.sent("SendCommand"), 2u);
    EXPECT_EQ(box.script_runs(), 1u);
    const auto state = home.state();
    ASSERT_EQ(state["resources"].size(), 1u);
    EXPECT_EQ(state["resources"][0]["status"], "created");
    EXPECT_EQ(state["resources"][0]["idempotency_key"], "migrate-1");
    // The resume's log holds the first run's output, handed back from the box's record.
    const auto log = slurp(home.install_dir() / "post-install" / "post-install-migrate.log");
    EXPECT_NE(log.find("migrated 3 tenants\nmigrate=ok\n"), std::string::npos) << log;
    EXPECT_NE(log.find("already ran under this idempotency key"), std::string::npos) << log;

    // A third run sends nothing: the step is created under its key.
    const auto again = home.run({"apply", "--resume", plan_install, "--json"}, env);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(box.sent("SendCommand"), 2u);
    EXPECT_EQ(box.script_runs(), 1u);
}

// A script that leaves a worker running in the background: the worker holds nothing of the
// step, so the resume after a lost reply gets the record at once, well within the command's
// time-out (which the endpoint enforces as SSM does), while the worker still runs.
TEST_F(PostInstallOnceAgainstMoto, AWorkerTheScriptLeavesRunningDoesNotHoldUpTheResume) {
    DIZAZUZAVIRU_NEED_PEERS("bash", "unshare", "base64", "flock");
    SsmBox box(1);
    ASSERT_GT(box.listener.pid, 0);
    LeftRunning worker(box.dir / "root" / "var" / "log" / "worker.pid", "/bin/sleep");
    TempDir dir;
    const auto plan = migrate_plan("#!/bin/bash\necho ran >>/var/log/runs\n"
                                   "/bin/sleep 60 >/dev/null 2>&1 &\n"
                                   "echo $! >/var/log/worker.pid\necho 'worker started'\n",
                                   10);
    const auto plan_path = dir.write("plan.json", plan.dump());
    const Home::Env env = {{"AWS_ENDPOINT_URL_SSM", box.url()}};

    const auto first = home.run({"apply", plan_path.string(), "--json"}, env);
    EXPECT_EQ(first.status, 2) << first.out << first.err;
    EXPECT_EQ(box.script_runs(), 1u);
    EXPECT_TRUE(worker.running());

    const auto resumed = home.run({"apply", "--resume", plan_install, "--json"}, env);
    ASSERT_EQ(resumed.status, 0) << resumed.out << resumed.err;
    EXPECT_EQ(box.sent("SendCommand"), 2u);
    EXPECT_EQ(box.script_runs(), 1u);
    EXPECT_EQ(home.state()["resources"][0]["status"], "created");
    const auto log = slurp(home.install_dir() / "post-install" / "post-install-migrate.log");
    EXPECT_NE(log.find("--- stdout ---\nworker started\n"), std::string::npos) << log;
    EXPECT_NE(log.find("already ran under this idempotency key"), std::string::npos) << log;
    EXPECT_TRUE(worker.running());
}

} // namespace
} // namespace dizazuzaviru::testkit::post_install_once_test
