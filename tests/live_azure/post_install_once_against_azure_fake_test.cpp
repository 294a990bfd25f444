// An overlay's post-install step through the built binary and the live Azure provider against
// the fake of Resource Manager, whose Run Command runs the tool's real wrapper on one throw-away
// box: the PUT that starts the script reaches the fake and runs it, its reply is lost, then the
// resume. The script runs once; the resume's Run Command hands back the box's recorded result.
// A script that fails there fails its step with its exit status and output.

#include "resources/machine.hpp"
#include "resources/steps.hpp"
#include "support/azure_suite.hpp"
#include "support/engine_plans.hpp"
#include "support/home.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>

namespace dizazuzaviru::apply::live_azure::post_install_once_against_azure_fake_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class PostInstallOnceAgainstAzureFake : public testkit::AzureFakeToolSuite {
protected:
    testkit::TempDir dir;
    std::string machine;
    std::string command;

    // The estate's machine of `install` stands, and the step's next `runs` Run Commands run on
    // the box (one with its root's password file, as the box has it after it was made ready);
    // the plan of the example overlay's schema step, with `script` as its script.
    std::filesystem::path stand(const std::string& install, const std::string& script, int runs) {
        const auto group =
            fmt::format("/subscriptions/{}/resourceGroups/{}-rg", fake().subscription(), install);
        machine =
            fmt::format("{}/providers/Microsoft.Compute/virtualMachines/{}-vm", group, install);
        command = machine + "/runCommands/dizazuzaviru-erp-schema";
        fs::create_directories(dir / "box" / "root" / "etc" / "zizizoz");
        dir.write("box/root/etc/zizizoz/pg-password", "pw");
        fake().script(
            {{"resources",
              {{{"id", group}, {"body", {{"location", "westeurope"}}}},
               {{"id", machine},
                {"body", {{"location", "westeurope"}, {"properties", json::object()}}}}}},
             {"run_commands",
              {{{"path_contains", command}, {"box", (dir / "box").string()}, {"times", runs}}}}});
        using resources::Kind;
        const auto plan =
            testkit::plan_of({resources::step("post-install-erp-schema", Kind::vm_post_install,
                                              json{{"instance", machine},
                                                   {"script", script},
                                                   {"idempotency_key", "erp-schema-v1"},
                                                   {"timeout_seconds", 60},
                                                   {"channel", "run-command"},
                                                   {"install_id", install},
                                                   {"overlay", "drovik-erp/erp-schema"},
                                                   {"args", json::array()},
                                                   {"secret_args", json::array()}},
                                              {})},
                             install, "azure");
        return dir.write("plan.json", plan.dump());
    }

    // How often the overlay's script itself ran on the box.
    std::size_t script_runs() const {
        const auto runs = testkit::slurp(dir / "box" / "root" / "var" / "log" / "runs");
        return static_cast<std::size_t>(std::count(runs.begin(), runs.end(), '\n'));
    }
    std::size_t sent(const std::string& method, const std::string& path) const {
        const auto lines = fake().request_lines();
        return static_cast<std::size_t>(
            std::count(lines.begin(), lines.end(), method + " " + path));
    }
};

TEST_F(PostInstallOnceAgainstAzureFake, ALostRunCommandReplyAndTheResumeRunTheScriptOnce) {
    DIZAZUZAVIRU_NEED_PEERS("bash", "unshare", "base64", "flock");
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3);
    const std::string install = "erp-once";
    // The script counts its runs on the box.
    const auto plan_path = stand(install,
                                 "#!/bin/bash\necho ran >>/var/log/runs\n"
                                 "echo 'schema erp ready'\necho schema=ok\n",
                                 2);
    // The first PUT's reply is lost after the fake ran the script.
    fake().fault({{"method", "PUT"}, {"path_contains", command}, {"serve", true}, {"close", true}});
    fake().clear();

    const auto first = home.run({"apply", plan_path.string(), "--json"});
    EXPECT_EQ(first.status, 2) << first.out << first.err;
    EXPECT_NE(first.err.find("run-after-install"), std::string::npos) << first.err;
    EXPECT_EQ(sent("PUT", command), 1u);
    EXPECT_EQ(script_runs(), 1u);

    const auto resumed = home.run({"apply", "--resume", install, "--json"});
    ASSERT_EQ(resumed.status, 0) << resumed.out << resumed.err;
    EXPECT_EQ(sent("PUT", command), 2u);
    EXPECT_EQ(script_runs(), 1u);
    const auto state = home.state(install);
    ASSERT_EQ(state["resources"].size(), 1u) << state.dump(2);
    EXPECT_EQ(state["resources"][0]["status"], "created");
    EXPECT_EQ(state["resources"][0]["idempotency_key"], "erp-schema-v1");
    // The resume's log holds the first run's output, handed back from the box's record through
    // the Run Command's instance view, and the exit the fake reported.
    const auto log =
        testkit::slurp(home.install_dir(install) / "post-install" / "post-install-erp-schema.log");
    EXPECT_NE(log.find(" exit 0 channel run-command:dizazuzaviru-erp-schema\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("schema erp ready\nschema=ok\n"), std::string::npos) << log;
    EXPECT_NE(log.find("already ran under this idempotency key"), std::string::npos) << log;
    // The ended Run Command was removed again.
    EXPECT_EQ(sent("DELETE", command), 1u);
    EXPECT_FALSE(fake().resource(command));

    // A third run sends nothing: the step is created under its key.
    const auto again = home.run({"apply", "--resume", install, "--json"});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(sent("PUT", command), 2u);
    EXPECT_EQ(script_runs(), 1u);
}

// A script that fails is reported as Azure reports it: the execution "Failed" with the script's
// exit status and its output, and the step fails with them.
TEST_F(PostInstallOnceAgainstAzureFake, AFailedScriptFailsTheStepWithItsExitAndOutput) {
    DIZAZUZAVIRU_NEED_PEERS("bash", "unshare", "base64", "flock");
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3);
    const std::string install = "erp-refused";
    const auto plan_path =
        stand(install,
              "#!/bin/bash\necho ran >>/var/log/runs\necho 'schema erp refused'\n"
              "echo 'no room' >&2\nexit 3\n",
              1);
    fake().clear();

    const auto first = home.run({"apply", plan_path.string(), "--json"});
    EXPECT_EQ(first.status, 2) << first.out << first.err;
    const auto doc = json::parse(first.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << first.out << first.err;
    ASSERT_EQ(doc["resources"].size(), 1u) << first.out;
    EXPECT_EQ(doc["resources"][0]["status"], "failed");
    const auto log_path =
        home.install_dir(install) / "post-install" / "post-install-erp-schema.log";
    EXPECT_EQ(doc["resources"][0]["error"].get<std::string>().rfind(
                  fmt::format("post-install post-install-erp-schema exited 3; its log is {}",
                              log_path.string()),
                  0),
              0u)
        << first.out;
    const auto log = testkit::slurp(log_path);
    for (const auto* part : {" exit 3 channel run-command:dizazuzaviru-erp-schema\n",
                             "--- stdout ---\nschema erp refused\n", "no room\n"}) {
        EXPECT_NE(log.find(part), std::string::npos) << part << log;
    }
    EXPECT_EQ(script_runs(), 1u);
}

} // namespace
} // namespace dizazuzaviru::apply::live_azure::post_install_once_against_azure_fake_test
