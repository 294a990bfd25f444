#include "resources/machine.hpp"
#include "resources/post_install.hpp"
#include "resources/user_data_template.hpp"
#include "support/process.hpp"

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>

namespace dizazuzaviru::apply::resources::post_install_test {
namespace {

using nlohmann::json;
using testkit::machine::Machine;

bool holds(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

TEST(PostInstallWrapper, TheStepNamesItsFiles) {
    struct Case {
        json overlay;
        std::string_view file;
        std::string_view step;
    };
    const Case cases[] = {{"erp/install-app", "install-app", "'post-install-install-app'"},
                          {"a/b.c d", "bcd", "'post-install-b.c d'"},
                          {nullptr, "step", "'post-install-step'"},
                          {5, "step", "'post-install-step'"},
                          {"erp/\xc3\xa9", "step", "'post-install-\xc3\xa9'"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.overlay.dump());
        json params = {{"script", "true"}};
        if (!c.overlay.is_null()) {
            params["overlay"] = c.overlay;
        }
        const auto text = render_post_install_wrapper(params);
        // The script file is the record's: the step's file name and the digest of its step and key.
        EXPECT_TRUE(std::regex_search(
            text, std::regex(fmt::format(
                      "\nS=/opt/dizazuzaviru/post-install/{}-[0-9a-f]{{32}}\\.sh\n", c.file))))
            << text.substr(0, 400);
        EXPECT_TRUE(
            holds(text, fmt::format("\nL=/var/log/dizazuzaviru/post-install/{}.log\n", c.file)));
        EXPECT_TRUE(holds(text, fmt::format(" DIZAZUZAVIRU_STEP={} ", c.step)));
    }
}

TEST(PostInstallWrapper, AnswersAndArgumentsAreQuotedWordsAndSecretsAreExpansions) {
    const auto text = render_post_install_wrapper(
        {{"overlay", "erp/app"},
         {"script", "true"},
         {"answers", {{"greeting", "It's"}, {"count", 3}, {"a.b\xc3\xa9", "x"}}},
         {"secret_args", {"cf_token", 7}},
         {"args",
          {"--token=${cf_token}", "--other=${not_secret}", "", 4, "${cf_token}${cf_token}",
           "${cf_token"}}});
    EXPECT_TRUE(holds(text, "\nexport DIZAZUZAVIRU_ANSWER_GREETING='It'\\''s'\n"));
    EXPECT_TRUE(holds(text, "\nexport DIZAZUZAVIRU_ANSWER_COUNT='3'\n"));
    EXPECT_TRUE(holds(text, "\nexport DIZAZUZAVIRU_ANSWER_A_B_='x'\n"));
    EXPECT_TRUE(holds(text,
                      "\"$S\" '--token='\"${DIZAZUZAVIRU_SECRET_CF_TOKEN}\" "
                      "'--other=${not_secret}' '' '' "
                      "\"${DIZAZUZAVIRU_SECRET_CF_TOKEN}\"\"${DIZAZUZAVIRU_SECRET_CF_TOKEN}\" "
                      "'${cf_token' 9>&- 2>&1; exit; }"));
    EXPECT_TRUE(holds(text, "/etc/dizazuzaviru/secrets/cf_token"));
    EXPECT_FALSE(holds(text, "secrets/7"));
}

TEST(PostInstallWrapper, PassesBashAndShellcheckWhateverTheParameters) {
    DIZAZUZAVIRU_NEED_PEERS("bash", "shellcheck");
    const std::string evil = "'; touch pwned; \"$(id)\" `id` \n";
    for (const auto& params : {json::object(), json::array(),
                               json{{"overlay", evil},
                                    {"script", evil},
                                    {"install_id", evil},
                                    {"idempotency_key", evil},
                                    {"answers", {{evil, evil}}},
                                    {"secret_args", {evil, "ok"}},
                                    {"args", {evil, "${ok}" + evil, "${" + evil + "}"}}}}) {
        const auto problem = testkit::machine::static_check(render_post_install_wrapper(params));
        EXPECT_FALSE(problem) << *problem;
    }
}

class Wrapper : public ::testing::Test {
protected:
    void SetUp() override {
        DIZAZUZAVIRU_NEED_PEERS("bash", "unshare", "base64");
        machine_.preset("/etc/zizizoz/pg-password", password_, 0600);
        machine_.preset("/etc/zizizoz/box.env", "ZIZIZOZ_FROM_BOX=\"box value\"\n", 0640);
        machine_.preset("/etc/dizazuzaviru/secrets/cf_token", token_, 0600);
    }

    // A script that writes every value it was given, NUL-separated, where the sandbox keeps it,
    // then exits 3.
    json params() const {
        return {{"overlay", "erp/install-app"},
                {"install_id", "zizizoz-1a2b3c"},
                {"idempotency_key", "key-1"},
                {"script", "#!/bin/bash\nprintf '%s\\0' \"$PGPASSWORD\" \"$ZIZIZOZ_DSN\" "
                           "\"$DIZAZUZAVIRU_SECRET_CF_TOKEN\" \"$DIZAZUZAVIRU_ANSWER_NOTE\" "
                           "\"$DIZAZUZAVIRU_STEP\" \"$ZIZIZOZ_FROM_BOX\" \"$@\" >/var/log/seen\n"
                           "echo 'to the log'; echo 'and stderr' >&2; exit 3\n"},
                {"answers", {{"note", "It's $HOME"}}},
                {"secret_args", {"cf_token"}},
                {"args", {"--token=${cf_token}", "$(touch pwned)", ""}}};
    }

    Machine machine_;
    const std::string password_ = "pw'\\ x";
    const std::string token_ = "tok $x `y` \"z\"\n\n";
};

std::vector<std::string> split_nul(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = text.find('\0', at);
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// The names of the files in a directory of the machine, sorted.
std::vector<std::string> names_in(const testkit::machine::Ran& ran, const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(ran.root / dir.substr(1))) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(Wrapper, RunsTheScriptWithEveryValueByteForByteAndLogsIt) {
    const auto ran = machine_.run(render_post_install_wrapper(params()));
    EXPECT_EQ(ran.status, 3) << ran.err;
    EXPECT_EQ(ran.out, "to the log\nand stderr\n");
    EXPECT_EQ(ran.err, "");
    // One script file, the record's, and nothing left of its writing.
    const auto scripts = names_in(ran, "/opt/dizazuzaviru/post-install");
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_TRUE(std::regex_match(scripts[0], std::regex("install-app-[0-9a-f]{32}\\.sh")))
        << scripts[0];
    const auto script = "/opt/dizazuzaviru/post-install/" + scripts[0];
    EXPECT_EQ(ran.mode(script), 0700);
    EXPECT_EQ(ran.file(script), params()["script"]);
    const auto log = ran.file("/var/log/dizazuzaviru/post-install/install-app.log");
    EXPECT_EQ(ran.mode("/var/log/dizazuzaviru/post-install/install-app.log"), 0600);
    EXPECT_TRUE(std::regex_match(
        log, std::regex("=== dizazuzaviru post-install install-app start \\S+Z ===\n"
                        "to the log\nand stderr\n"
                        "=== dizazuzaviru post-install install-app exit 3 \\S+Z ===\n")))
        << log;
    EXPECT_FALSE(std::filesystem::exists(machine_.dir() / "pwned"));
}

TEST_F(Wrapper, TheScriptSeesExactValues) {
    const auto ran = machine_.run(render_post_install_wrapper(params()));
    EXPECT_EQ(ran.status, 3);
    const auto seen = split_nul(ran.file("/var/log/seen"));
    ASSERT_EQ(seen.size(), 9u) << ran.err;
    EXPECT_EQ(seen[0], password_);
    EXPECT_EQ(seen[1], "host=127.0.0.1 port=5432 user=cloud_admin dbname=postgres "
                       "password='pw\\'\\\\ x'");
    EXPECT_EQ(seen[2], token_);
    EXPECT_EQ(seen[3], "It's $HOME");
    EXPECT_EQ(seen[4], "post-install-install-app");
    EXPECT_EQ(seen[5], "box value");
    EXPECT_EQ(seen[6], "--token=" + token_);
    EXPECT_EQ(seen[7], "$(touch pwned)");
    EXPECT_EQ(seen[8], "");
    EXPECT_FALSE(std::filesystem::exists(machine_.dir() / "pwned"));
}

TEST(WrapperRefusals, StopBeforeTheScriptWithTheirStatus) {
    DIZAZUZAVIRU_NEED_PEERS("bash", "unshare", "base64");
    const json params = {{"overlay", "erp/app"},
                         {"script", "#!/bin/bash\necho SCRIPT-RAN\n"},
                         {"secret_args", {"cf_token"}}};
    struct Case {
        std::string name;
        bool password;
        bool secret;
        std::string base64_stub;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {"no password", false, true, "", 98,
         "dizazuzaviru post-install: /etc/zizizoz/pg-password is not readable; is this the estate "
         "VM after box-ready?\n"},
        {"no secret", true, false, "", 99,
         "dizazuzaviru post-install: secret cf_token is not on this VM "
         "(/etc/dizazuzaviru/secrets/cf_token); was it given to apply --answers?\n"},
        {"script not written", true, true, "exit 1", 97,
         "dizazuzaviru post-install: could not write the script\n"},
    };
    // Two secrets the script would see as one variable.
    {
        Machine machine;
        machine.preset("/etc/zizizoz/pg-password", "pw", 0600);
        auto twice = params;
        twice["secret_args"] = {"cf-token", "cf_token"};
        const auto ran = machine.run(render_post_install_wrapper(twice));
        EXPECT_EQ(ran.status, 99);
        EXPECT_EQ(ran.err, "dizazuzaviru post-install: secrets cf-token and cf_token would both be "
                           "DIZAZUZAVIRU_SECRET_CF_TOKEN; rename one in the overlay\n");
        EXPECT_EQ(ran.out, "");
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Machine machine;
        if (c.password) {
            machine.preset("/etc/zizizoz/pg-password", "pw", 0600);
        }
        if (c.secret) {
            machine.preset("/etc/dizazuzaviru/secrets/cf_token", "t", 0600);
        }
        if (!c.base64_stub.empty()) {
            machine.stub("base64", c.base64_stub);
        }
        const auto ran = machine.run(render_post_install_wrapper(params));
        EXPECT_EQ(ran.status, c.status);
        EXPECT_EQ(ran.err, c.err);
        EXPECT_EQ(ran.out, "");
        EXPECT_FALSE(ran.exists("/var/log/dizazuzaviru/post-install/app.log"));
    }
}

// The wrapper of a step run on one machine twice in a row, as a resumed apply or upgrade sends it
// again: both runs' output, standard error and status, and how often the script itself ran.
struct Twice {
    // The machine's directory holds what the runs left; it goes with this.
    std::unique_ptr<Machine> machine = std::make_unique<Machine>();
    testkit::machine::Ran second;
    std::string first_out;
    std::string first_err;
    int first_status = -1;
    std::size_t script_runs = 0;
};

// `setup` runs first, as root on the machine (a small disk mounted, say).
Twice run_twice(const json& first, const json& second, const std::string& setup = {}) {
    Twice out;
    auto& machine = *out.machine;
    machine.preset("/etc/zizizoz/pg-password", "pw", 0600);
    machine.preset("/opt/first.sh", render_post_install_wrapper(first), 0700);
    machine.preset("/opt/second.sh", render_post_install_wrapper(second), 0700);
    out.second = machine.run(setup
                             + "bash /opt/first.sh >/var/log/first.out 2>/var/log/first.err\n"
                               "echo $? >/var/log/first.status\nexec bash /opt/second.sh\n");
    out.first_out = out.second.file("/var/log/first.out");
    out.first_err = out.second.file("/var/log/first.err");
    const auto status = out.second.file("/var/log/first.status");
    out.first_status = status.empty() ? -1 : std::stoi(status);
    const auto runs = out.second.file("/var/log/runs");
    out.script_runs = static_cast<std::size_t>(std::count(runs.begin(), runs.end(), '\n'));
    return out;
}

// A script that counts its runs where the sandbox keeps them, prints a summary and exits with
// `status`.
json counting(std::string_view key, int status) {
    return {{"overlay", "erp/migrate"},
            {"idempotency_key", key},
            {"script", fmt::format("#!/bin/bash\necho ran >>/var/log/runs\necho 'migrating'\n"
                                   "echo 'migrate_exit={0}'\nexit {0}\n",
                                   status)}};
}

TEST(WrapperRecord, AStepThatRanUnderItsKeyIsHandedBackNotRunAgain) {
    DIZAZUZAVIRU_NEED_PEERS("bash", "unshare", "base64", "flock");
    struct Case {
        std::string name;
        json first;
        json second;
        std::size_t runs;
        int status;
        bool replayed;
    };
    const Case cases[] = {
        {"same step and key", counting("k-1", 0), counting("k-1", 0), 1, 0, true},
        {"another key", counting("k-1", 0), counting("k-2", 0), 2, 0, false},
        // A run that failed is run again: the resume of a failed step is the operator's retry.
        {"a failed run", counting("k-1", 3), counting("k-1", 3), 2, 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto twice = run_twice(c.first, c.second);
        EXPECT_EQ(twice.script_runs, c.runs) << twice.second.err;
        EXPECT_EQ(twice.first_status, c.status);
        EXPECT_EQ(twice.second.status, c.status);
        const auto out = fmt::format("migrating\nmigrate_exit={}\n", c.status);
        EXPECT_EQ(twice.first_out, out);
        EXPECT_EQ(twice.second.out, out);
        EXPECT_EQ(twice.first_err, "");
        EXPECT_EQ(holds(twice.second.err, "already ran under this idempotency key"), c.replayed)
            << twice.second.err;
        // The log holds every run of the script, and only those.
        const auto log = twice.second.file("/var/log/dizazuzaviru/post-install/migrate.log");
        std::size_t starts = 0;
        for (auto at = log.find(" start "); at != std::string::npos;
             at = log.find(" start ", at + 1)) {
            ++starts;
        }
        EXPECT_EQ(starts, c.runs) << log;
    }
}

// Two keys of one step at once on one machine (a step still running there when a later apply,
// whose answers changed the key, sends it again): the second key's wrapper is sent while the
// first key's script waits, runs its own script to the end, and only then the first script goes
// on. The two scripts have one layout, so a shell that read on in the other's bytes would run
// the other's last line. Each key hands back, and records, its own script's output.
TEST(WrapperRecord, TwoKeysOfOneStepAtOnceEachRunTheirOwnScript) {
    DIZAZUZAVIRU_NEED_PEERS("bash", "unshare", "base64", "flock");
    const auto keyed = [](std::string_view key, char tag) {
        auto params = counting(key, 0);
        params["script"] = fmt::format("#!/bin/bash\necho {0} >>/var/log/runs\n"
                                       "until [ -e /var/log/go-{0} ]; do /bin/sleep 0.02; done\n"
                                       "echo out-{0}\n",
                                       tag);
        return params;
    };
    Machine machine;
    machine.preset("/etc/zizizoz/pg-password", "pw", 0600);
    machine.preset("/opt/a.sh", render_post_install_wrapper(keyed("migrate-v1", 'A')), 0700);
    machine.preset("/opt/b.sh", render_post_install_wrapper(keyed("migrate-v2", 'B')), 0700);
    // Each run waits for what it needs to have happened, never for a time.
    const auto ran =
        machine.run("wait_for() {\n  for _ in $(seq 1 1500); do\n"
                    "    if grep -qx \"$1\" /var/log/runs 2>/dev/null; then return; fi\n"
                    "    /bin/sleep 0.02\n  done\n}\n"
                    "bash /opt/a.sh >/var/log/a.out 2>/var/log/a.err &\na=$!\nwait_for A\n"
                    "bash /opt/b.sh >/var/log/b.out 2>/var/log/b.err &\nb=$!\nwait_for B\n"
                    ": >/var/log/go-B\nwait \"$b\"\necho $? >/var/log/b.status\n"
                    ": >/var/log/go-A\nwait \"$a\"\necho $? >/var/log/a.status\n"
                    // Sent again, each key is handed back from its own record.
                    "bash /opt/a.sh >/var/log/a2.out 2>/var/log/a2.err\n"
                    "bash /opt/b.sh >/var/log/b2.out 2>/var/log/b2.err\n");
    ASSERT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.file("/var/log/a.status"), "0\n");
    EXPECT_EQ(ran.file("/var/log/b.status"), "0\n");
    EXPECT_EQ(ran.file("/var/log/a.out"), "out-A\n") << ran.file("/var/log/a.err");
    EXPECT_EQ(ran.file("/var/log/b.out"), "out-B\n") << ran.file("/var/log/b.err");
    EXPECT_EQ(ran.file("/var/log/a2.out"), "out-A\n");
    EXPECT_EQ(ran.file("/var/log/b2.out"), "out-B\n");
    EXPECT_TRUE(holds(ran.file("/var/log/a2.err"), "already ran under this idempotency key"));
    EXPECT_TRUE(holds(ran.file("/var/log/b2.err"), "already ran under this idempotency key"));
    // Each script ran once.
    EXPECT_EQ(ran.file("/var/log/runs"), "A\nB\n");
    // Each record holds its own key's output.
    std::vector<std::string> kept;
    for (const auto& name : names_in(ran, "/var/lib/dizazuzaviru/post-install")) {
        if (!name.ends_with(".lock")) {
            kept.push_back(ran.file("/var/lib/dizazuzaviru/post-install/" + name));
        }
    }
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{"0\n0\nout-A\n", "0\n0\nout-B\n"}));
}

TEST(WrapperRecord, TheRecordIsNamedByADigestWhateverTheStepAndKey) {
    DIZAZUZAVIRU_NEED_PEERS("bash", "unshare", "base64", "flock");
    auto hostile = counting("../../../etc/zizizoz/x\n$(touch /var/log/pwned)", 0);
    hostile["overlay"] = "erp/../../../etc/passwd";
    const auto twice = run_twice(hostile, hostile);
    EXPECT_EQ(twice.script_runs, 1u) << twice.second.err;
    EXPECT_FALSE(twice.second.exists("/var/log/pwned"));
    const auto records = twice.second.root / "var/lib/dizazuzaviru/post-install";
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(records)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_TRUE(std::regex_match(names[0], std::regex("passwd-[0-9a-f]{32}"))) << names[0];
    EXPECT_EQ(names[1], names[0] + ".lock");
    EXPECT_EQ(testkit::machine::mode_of(records / names[0]), 0600);
    EXPECT_EQ(testkit::slurp(records / names[0]), "0\n0\nmigrating\nmigrate_exit=0\n");
}

TEST(WrapperRecord, AWorkerTheScriptLeavesRunningHoldsNoLock) {
    DIZAZUZAVIRU_NEED_PEERS("bash", "unshare", "base64", "flock");
    auto params = counting("k-1", 0);
    params["script"] = "#!/bin/bash\necho ran >>/var/log/runs\n"
                       "/bin/sleep 60 >/dev/null 2>&1 &\necho $! >/var/log/worker.pid\n"
                       "echo 'worker started'\n";
    Machine machine;
    machine.preset("/etc/zizizoz/pg-password", "pw", 0600);
    machine.preset("/opt/wrapper.sh", render_post_install_wrapper(params), 0700);
    // The repeat runs only when the step's lock is free once the first run has ended, so a lock
    // the worker held would show here rather than keep the test waiting out the worker.
    const auto ran = machine.run(
        "bash /opt/wrapper.sh >/var/log/first.out 2>/var/log/first.err\n"
        "for lock in /var/lib/dizazuzaviru/post-install/*.lock; do\n"
        "  if flock -n \"$lock\" true; then echo free; else echo held; fi\n"
        "done >/var/log/lock\n"
        "if [ \"$(cat /var/log/lock)\" = free ]; then bash /opt/wrapper.sh; fi\n"
        "rc=$?\n"
        "if kill -0 \"$(cat /var/log/worker.pid)\"; then echo alive >/var/log/worker; fi\n"
        "exit $rc\n");
    testkit::LeftRunning worker(ran.root / "var/log/worker.pid", "/bin/sleep");
    EXPECT_EQ(ran.file("/var/log/first.out"), "worker started\n");
    EXPECT_EQ(ran.file("/var/log/lock"), "free\n");
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, "worker started\n");
    EXPECT_TRUE(holds(ran.err, "already ran under this idempotency key")) << ran.err;
    EXPECT_EQ(ran.file("/var/log/runs"), "ran\n");
    // The repeat ran while the worker still did.
    EXPECT_EQ(ran.file("/var/log/worker"), "alive\n");
    EXPECT_TRUE(worker.running());
}

// The wrapper ended on its own (by SIGKILL or SIGTERM to its process alone) while its script runs:
// the script runs on, and a repeat of the step sent at once waits until it has ended rather than
// run it a second time beside it.
TEST(WrapperRecord, ARepeatWaitsForTheScriptOfAWrapperEndedAlone) {
    DIZAZUZAVIRU_NEED_PEERS("bash", "unshare", "base64", "flock");
    auto params = counting("k-1", 0);
    params["script"] = "#!/bin/bash\necho $$ >>/var/log/pids\necho start >>/var/log/runs\n"
                       "if [ -e /var/log/running ]; then echo beside >>/var/log/runs; fi\n"
                       ": >/var/log/running\n"
                       "until [ -e /var/log/go ]; do /bin/sleep 0.02; done\n"
                       "rm -f /var/log/running\necho end >>/var/log/runs\n";
    // The repeat is let go on once it either waits on the step's lock (a waiter on the lock
    // file's inode in /proc/locks) or runs the script itself; the first script ends only then.
    const std::string script =
        "bash /opt/wrapper.sh >/var/log/first.out 2>&1 &\nw=$!\n"
        "until [ -e /var/log/running ]; do /bin/sleep 0.02; done\n"
        "kill -\"$SIG\" \"$w\"\nwait \"$w\"\necho $? >/var/log/first.status\n"
        "bash /opt/wrapper.sh >/var/log/second.out 2>/var/log/second.err &\nr=$!\n"
        "ino=$(stat -c %i /var/lib/dizazuzaviru/post-install/*.lock)\n"
        "for _ in $(seq 1 1500); do\n"
        "  if grep -q -- \"-> FLOCK .*:$ino \" /proc/locks; then echo waits >/var/log/repeat; "
        "break; fi\n"
        "  if [ \"$(grep -c start /var/log/runs)\" -ge 2 ]; then echo runs >/var/log/repeat; "
        "break; fi\n"
        "  /bin/sleep 0.02\n"
        "done\n"
        ": >/var/log/go\nwait \"$r\"\nrc=$?\n"
        "for p in $(cat /var/log/pids); do\n"
        "  while kill -0 \"$p\" 2>/dev/null; do /bin/sleep 0.02; done\n"
        "done\n"
        "exit $rc\n";
    struct Case {
        std::string signal;
        int status;
    };
    for (const auto& c : {Case{"KILL", 128 + 9}, Case{"TERM", 128 + 15}}) {
        SCOPED_TRACE(c.signal);
        Machine machine;
        machine.preset("/etc/zizizoz/pg-password", "pw", 0600);
        machine.preset("/opt/wrapper.sh", render_post_install_wrapper(params), 0700);
        const auto ran = machine.run(script, {{"SIG", c.signal}});
        EXPECT_EQ(ran.file("/var/log/first.status"), std::to_string(c.status) + "\n");
        EXPECT_EQ(ran.status, 0) << ran.file("/var/log/second.err");
        EXPECT_EQ(ran.file("/var/log/repeat"), "waits\n");
        // The first script ran to its end on its own, and only then the repeat's.
        EXPECT_EQ(ran.file("/var/log/runs"), "start\nend\nstart\nend\n");
        EXPECT_FALSE(holds(ran.file("/var/log/second.err"), "already ran")) << ran.err;
    }
}

// A disk with no room for the record: the script's status and output still come back whole, the
// wrapper says it could not keep the record, and none is left, so the repeat runs the script
// again rather than hand back a record that is empty or cut.
TEST(WrapperRecord, OnAFullDiskNoRecordIsKeptAndTheOutputStillComesBack) {
    DIZAZUZAVIRU_NEED_PEERS("bash", "unshare", "base64", "flock");
    // The records' directory on a 64 KiB disk, filled up to `room` bytes free.
    const auto small_disk = [](std::size_t room) {
        return fmt::format("mkdir -p /var/lib/dizazuzaviru\n"
                           "/bin/mount -t tmpfs -o size=64k tmpfs /var/lib/dizazuzaviru\n"
                           "head -c {} /dev/zero >/var/lib/dizazuzaviru/fill\n",
                           64 * 1024 - room);
    };
    struct Case {
        std::string name;
        std::string setup;
        // What the script does before its output, as its first lines.
        std::string before;
    };
    const Case cases[] = {
        {"full before the run", small_disk(0), ""},
        {"room for part of the record", small_disk(4096), ""},
        // The log and the records on one disk, which the script itself fills.
        {"filled by the script",
         "mkdir -p /var/lib/dizazuzaviru\n/bin/mount -t tmpfs -o size=64k tmpfs "
         "/var/lib/dizazuzaviru\n"
         "mkdir -p /var/lib/dizazuzaviru/log /var/log/dizazuzaviru\n"
         "/bin/mount --bind /var/lib/dizazuzaviru/log /var/log/dizazuzaviru\n",
         "head -c 1M /dev/zero >/var/lib/dizazuzaviru/fill 2>/dev/null\n"},
    };
    std::string expected;
    for (int i = 1; i <= 300; ++i) {
        expected += fmt::format("migrating tenant t{:03}: schema 7 -> 8 ok\n", i);
    }
    expected += "migrate=ok\n";
    const std::regex lost("dizazuzaviru post-install: could not keep the record "
                          "/var/lib/dizazuzaviru/post-install/migrate-[0-9a-f]{32}; a repeat of "
                          "this step runs the script again\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto params = counting("k-1", 0);
        params["script"] = "#!/bin/bash\necho ran >>/var/log/runs\n" + c.before
                           + "for i in $(seq -w 1 300); do echo \"migrating tenant t$i: schema 7 "
                             "-> 8 ok\"; done\necho migrate=ok\n";
        const auto twice = run_twice(params, params, c.setup);
        EXPECT_EQ(twice.first_status, 0);
        EXPECT_TRUE(twice.first_out == expected) << twice.first_out.size() << " bytes";
        EXPECT_TRUE(std::regex_search(twice.first_err, lost)) << twice.first_err;
        EXPECT_EQ(twice.script_runs, 2u);
        EXPECT_EQ(twice.second.status, 0);
        EXPECT_TRUE(twice.second.out == expected) << twice.second.out.size() << " bytes";
        EXPECT_TRUE(std::regex_search(twice.second.err, lost)) << twice.second.err;
        std::vector<std::string> left;
        for (const auto& e : std::filesystem::directory_iterator(
                 twice.second.root / "var/lib/dizazuzaviru/post-install")) {
            left.push_back(e.path().filename().string());
        }
        ASSERT_EQ(left.size(), 1u);
        EXPECT_TRUE(left[0].ends_with(".lock")) << left[0];
    }
}

TEST(WrapperOutput, ALongOutputComesBackAsItsWholeLastLinesAndTheLogKeepsAll) {
    DIZAZUZAVIRU_NEED_PEERS("bash", "unshare", "base64", "flock");
    json params = counting("k-1", 4);
    params["script"] = "#!/bin/bash\necho ran >>/var/log/runs\n"
                       "pad=$(printf 'x%.0s' {1..40})\n"
                       "for i in $(seq 1 600); do printf 'migrating tenant t%03d: schema 7 -> 8 "
                       "ok (0.01 s) %s\\n' \"$i\" \"$pad\"; done\n"
                       "echo 'tenant t423: refused (locked by a running job)'\n"
                       "echo migrate_exit=4\necho 'migrate_last_line=tenant t423: refused (locked "
                       "by a running job)'\nexit 4\n";
    const auto twice = run_twice(params, params);
    EXPECT_EQ(twice.first_status, 4);
    const auto& out = twice.first_out;
    EXPECT_LE(out.size(), 16000u);
    EXPECT_TRUE(out.starts_with("migrating tenant t")) << out.substr(0, 80);
    EXPECT_TRUE(out.ends_with("migrate_exit=4\nmigrate_last_line=tenant t423: refused (locked by "
                              "a running job)\n"));
    // What SSM hands back of it, its first 24,000 characters, is all of it.
    EXPECT_LT(out.size(), 24000u);
    const auto kept = static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
    EXPECT_EQ(twice.first_err,
              fmt::format("dizazuzaviru post-install: the first {} line(s) of the output are left "
                          "out here; the whole output is in "
                          "/var/log/dizazuzaviru/post-install/migrate.log\n",
                          603 - kept));
    const auto log = twice.second.file("/var/log/dizazuzaviru/post-install/migrate.log");
    EXPECT_TRUE(holds(log, "\nmigrating tenant t001: ")) << log.substr(0, 200);
    EXPECT_TRUE(holds(log, "\nmigrating tenant t600: "));
}

// A long output whose log could not be written whole: neither the run nor the repeat handed
// back from its record says the lines left out are in the log; both say they are kept nowhere.
TEST(WrapperOutput, ALogThatCouldNotBeWrittenIsNotNamedAsHoldingTheOutput) {
    DIZAZUZAVIRU_NEED_PEERS("bash", "unshare", "base64", "flock");
    struct Case {
        std::string name;
        std::string setup;
        // What the script does before its output, as its first lines.
        std::string before;
    };
    const Case cases[] = {
        {"a read-only log disk",
         "mkdir -p /var/log/dizazuzaviru\n/bin/mount -t tmpfs -o ro tmpfs /var/log/dizazuzaviru\n",
         ""},
        {"a log disk the script fills",
         "mkdir -p /var/log/dizazuzaviru\n"
         "/bin/mount -t tmpfs -o size=64k tmpfs /var/log/dizazuzaviru\n",
         "head -c 1M /dev/zero >/var/log/dizazuzaviru/fill 2>/dev/null\n"},
    };
    const std::regex nowhere("dizazuzaviru post-install: the first [0-9]+ line\\(s\\) of the "
                             "output are left out here; the log "
                             "/var/log/dizazuzaviru/post-install/migrate.log could not be written "
                             "whole, so they are kept nowhere\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json params = counting("k-1", 0);
        params["script"] = "#!/bin/bash\necho ran >>/var/log/runs\n" + c.before
                           + "for i in $(seq 1 600); do printf 'migrating tenant t%03d: schema 7 "
                             "-> 8 ok (0.01 s) %040d\\n' \"$i\" 0; done\necho migrate=ok\n";
        const auto twice = run_twice(params, params, c.setup);
        EXPECT_EQ(twice.first_status, 0) << twice.first_err;
        EXPECT_TRUE(twice.first_out.ends_with("migrate=ok\n"));
        EXPECT_TRUE(std::regex_search(twice.first_err, nowhere)) << twice.first_err;
        EXPECT_FALSE(holds(twice.first_err, "the whole output is in")) << twice.first_err;
        // The repeat comes from the record, which keeps that the log did not take it all.
        EXPECT_EQ(twice.script_runs, 1u);
        EXPECT_EQ(twice.second.status, 0);
        EXPECT_EQ(twice.second.out, twice.first_out);
        EXPECT_TRUE(holds(twice.second.err, "already ran under this idempotency key"));
        EXPECT_TRUE(std::regex_search(twice.second.err, nowhere)) << twice.second.err;
        EXPECT_FALSE(holds(twice.second.err, "the whole output is in")) << twice.second.err;
    }
}

} // namespace
} // namespace dizazuzaviru::apply::resources::post_install_test
