// The tests' boto3 scripts run in one warm python, each in a process of its own forked for it:
// a run gives what a python of its own would, keeps nothing for the next, takes its own region,
// and runs from several threads at once.

#include "support/aws_harness.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace dizazuzaviru::testkit::boto_runner_test {
namespace {

using nlohmann::json;

// Python scripts go through peers->boto3, which gives back an Outcome holding exit status, output
// and error output; the tests compare those directly or have the script print JSON that printed()
// parses. One AwsPeers is built before the first test and deleted after the last, so what a script
// creates in moto stays there for later tests, and names such as buckets and tags must not clash.
// The test that kills its runner builds peers of its own, so the shared ones stay usable.
class BotoRunnerAgainstMoto : public testing::Test {
protected:
    // Static because gtest makes a new fixture object for each test; null when a needed peer is
    // missing.
    static inline AwsPeers* peers = nullptr;
    static void SetUpTestSuite() {
        if (!missing_peers({Peer::moto, Peer::boto3, Peer::python3})) {
            peers = new AwsPeers();
        }
    }
    static void TearDownTestSuite() {
        delete peers;
        peers = nullptr;
    }
    void SetUp() override {
        DIZAZUZAVIRU_REQUIRE_PEERS(Peer::moto, Peer::boto3, Peer::python3);
        // A fatal failure in SetUp keeps the test body from running, so the tests can use peers
        // without a null check.
        ASSERT_TRUE(peers != nullptr && peers->started())
            << "the AWS peers did not answer: " << (peers != nullptr ? peers->log() : "");
    }

    // The JSON value a script printed; null, after a failure naming the run, when it printed
    // something else or failed.
    static json printed(const std::string& script, std::string_view region = "us-east-1") {
        const auto ran = peers->boto3(script, region);
        // Not an ASSERT, which needs a function returning void; parsing goes on, so a failed run
        // may report twice.
        EXPECT_EQ(ran.status, 0) << what_ran(ran);
        // With exceptions turned off, bad JSON gives a discarded value instead of a throw.
        auto doc = json::parse(ran.out, nullptr, false);
        EXPECT_FALSE(doc.is_discarded()) << what_ran(ran);
        return doc.is_discarded() ? json() : doc;
    }
};

TEST_F(BotoRunnerAgainstMoto, ScriptsRunInOneWarmPythonAndKeepNothingForTheNext) {
    // Changes two kinds of process state, the environment and an imported module; a second script
    // in the same process would see both.
    constexpr const char* leave = R"(import json, os, boto3
os.environ["LEFT_BY_A_RUN"] = "1"
boto3.left_by_a_run = True
print(json.dumps({"pid": os.getpid(), "parent": os.getppid()}))
)";
    const auto first = printed(leave);
    const auto second = printed(R"(import json, os, boto3
print(json.dumps({"pid": os.getpid(), "parent": os.getppid(),
                  "env": os.environ.get("LEFT_BY_A_RUN"),
                  "module": getattr(boto3, "left_by_a_run", None)}))
)");
    // Both are children of the runner, not of this process, and each a process of its own.
    EXPECT_NE(first.value("parent", 0), static_cast<int>(getpid()));
    // The defaults differ (0 and -1), so two outputs that both lack the key do not pass as equal.
    EXPECT_EQ(first.value("parent", 0), second.value("parent", -1));
    EXPECT_NE(first.value("pid", 0), second.value("pid", 0));
    // Python's None is printed as null, which equals an empty json().
    EXPECT_EQ(second["env"], json());
    EXPECT_EQ(second["module"], json());
}

TEST_F(BotoRunnerAgainstMoto, GivesTheStatusAndOutputOfAPythonOfItsOwn) {
    struct Case {
        const char* name;
        const char* script;
        int status;
        std::string out;
        // What the error output ends with, and what else it holds.
        std::string err_end;
        // An empty text is found at position 0 of any string, so cases that leave this out pass
        // that check.
        std::string err_holds = {};
    };
    const Case cases[] = {
        {"both outputs", "print('to out')\nprint('to err', file=sys.stderr)\n", 0, "to out\n",
         "to err\n"},
        {"written past python's streams", "import os\nos.write(1, b'raw\\n')\nprint('then')\n", 0,
         "raw\nthen\n", ""},
        {"unicode", "print('caf\\u00e9 \\u2713')\n", 0, "caf\u00e9 \u2713\n", ""},
        {"exit status", "print('before')\nsys.exit(3)\n", 3, "before\n", ""},
        {"exit with nothing", "sys.exit()\n", 0, "", ""},
        {"exit with a text", "sys.exit('why it ended')\n", 1, "", "why it ended\n"},
        {"uncaught exception", "def fail():\n    raise ValueError('boom')\nprint('half')\nfail()\n",
         1, "half\n", "ValueError: boom\n", "    raise ValueError('boom')\n"},
        {"a failed call", "boto3.client('s3').head_bucket(Bucket='no-such-bucket-here')\n", 1, "",
         "Not Found\n", "botocore.exceptions.ClientError"},
        {"syntax error", "x = (\n", 1, "", "\n", "SyntaxError: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The imports are put before the script and compiled with it, so in the syntax error case
        // nothing runs at all.
        const auto ran = peers->boto3(std::string("import sys, boto3\n") + c.script);
        EXPECT_EQ(ran.status, c.status) << what_ran(ran);
        EXPECT_EQ(ran.out, c.out);
        EXPECT_TRUE(ran.err.ends_with(c.err_end)) << ran.err;
        EXPECT_NE(ran.err.find(c.err_holds), std::string::npos) << ran.err;
        // Picks out the one uncaught exception case; the exits with status 1 print no traceback.
        if (c.status == 1 && c.err_end.starts_with("ValueError")) {
            // As python prints it: the script's frames, not the runner's.
            EXPECT_TRUE(ran.err.starts_with("Traceback (most recent call last):\n")) << ran.err;
            EXPECT_EQ(ran.err.find("boto_runner"), std::string::npos) << ran.err;
        }
    }
}

TEST_F(BotoRunnerAgainstMoto, EachRunTakesItsOwnRegionAndASessionOfItsOwnWorks) {
    // The session is given no region, so it must find the run's own. S3 takes no location
    // constraint for us-east-1, hence the empty arguments there. The bucket is made through the
    // new session and listed through the default one, which shows that both reach the same moto.
    constexpr const char* script = R"(import json, boto3
own = boto3.session.Session()
bucket = "own-session-" + own.region_name
own.client("s3").create_bucket(Bucket=bucket,
    **({} if own.region_name == "us-east-1"
       else {"CreateBucketConfiguration": {"LocationConstraint": own.region_name}}))
listed = [b["Name"] for b in boto3.client("s3").list_buckets()["Buckets"]]
print(json.dumps({"default": boto3.client("ec2").meta.region_name, "own": own.region_name,
                  "endpoint": own.client("ec2").meta.endpoint_url, "seen": bucket in listed}))
)";
    for (const std::string region : {"eu-west-1", "us-east-1", "ap-southeast-2"}) {
        SCOPED_TRACE(region);
        EXPECT_EQ(printed(script, region), (json{{"default", region},
                                                 {"own", region},
                                                 {"endpoint", peers->moto_url()},
                                                 {"seen", true}}));
    }
}

TEST_F(BotoRunnerAgainstMoto, RunsFromSeveralThreadsAtOnceEachItsOwnScript) {
    // Each run says it has come and waits until all have: they pass only when they run at once.
    constexpr int runs = 6;
    TempDir dir;
    // Sized before any thread starts: each thread writes only its own element, so no lock is
    // needed.
    std::vector<Outcome> ran(runs);
    std::vector<std::thread> threads;
    for (int i = 0; i < runs; ++i) {
        // Doubled braces come out as single ones in the Python. The path is dumped as a JSON
        // string, which Python reads as a quoted literal. Run 2 creates "2.came" and waits up to
        // 60 seconds for six files; run one after another, the first would print "all": 1.
        const auto script = fmt::format(R"(import json, os, time
here = {}
open(os.path.join(here, "{}.came"), "w").close()
until = time.monotonic() + 60
while len(os.listdir(here)) < {} and time.monotonic() < until:
    time.sleep(0.05)
print(json.dumps({{"run": {}, "all": len(os.listdir(here))}}))
)",
                                        json(dir.path().string()).dump(), i, runs, i);
        // The index and script are copied, since both change or end with the loop pass while the
        // thread still runs.
        threads.emplace_back([&ran, i, script] { ran[i] = peers->boto3(script); });
    }
    // All are joined before any ASSERT can return, because destroying a joinable thread ends the
    // process.
    for (auto& thread : threads) {
        thread.join();
    }
    for (int i = 0; i < runs; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(ran[i].status, 0) << what_ran(ran[i]);
        EXPECT_EQ(json::parse(ran[i].out, nullptr, false), (json{{"run", i}, {"all", runs}}))
            << what_ran(ran[i]);
    }
}

TEST_F(BotoRunnerAgainstMoto, CountsWhatStandsUnderAnInstallationsTag) {
    const auto id = peers->run_instance({{"dizazuzaviru:install", "runner-count"}}, "eu-west-1");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(peers->count_tagged("runner-count", "eu-west-1"),
              (json{{"instance", 1}, {"total", 1}}));
    // The same tag counted in another region gives zero, and a kind with no resources is left out
    // rather than listed as 0.
    EXPECT_EQ(peers->count_tagged("runner-count", "us-east-1"), (json{{"total", 0}}));
}

TEST_F(BotoRunnerAgainstMoto, RunsInAPythonOfItsOwnOnceTheRunnerIsGone) {
    // Peers of its own: this ends their runner.
    AwsPeers own;
    ASSERT_TRUE(own.started()) << own.log();
    constexpr const char* parent = "import os\nprint(os.getppid())\n";
    const auto runner = own.boto3(parent);
    ASSERT_EQ(runner.status, 0) << what_ran(runner);
    // Shows the runner was the parent at first; without this, the same check after the kill would
    // prove nothing.
    ASSERT_NE(runner.out, fmt::format("{}\n", getpid()));
    // Killed, and waited for until it holds its port no more (a zombie holds nothing).
    const auto ended = own.boto3(R"py(import os, signal, time
runner = os.getppid()
os.kill(runner, signal.SIGKILL)
until = time.monotonic() + 30
while time.monotonic() < until:
    with open(f"/proc/{runner}/stat") as stat:
        if stat.read().rsplit(")", 1)[1].split()[0] == "Z":
            break
    time.sleep(0.01)
)py");
    EXPECT_EQ(ended.status, 0) << what_ran(ended);

    testing::internal::CaptureStderr();
    std::vector<Outcome> after;
    // The first run meets the missing runner; the second shows that the notice is not repeated.
    for (int i = 0; i < 2; ++i) {
        after.push_back(own.boto3(parent));
    }
    const auto said = testing::internal::GetCapturedStderr();
    for (const auto& ran : after) {
        EXPECT_EQ(ran.status, 0) << what_ran(ran);
        // The parent is now this test process, so no runner stood between.
        EXPECT_EQ(ran.out, fmt::format("{}\n", getpid())) << what_ran(ran);
    }
    const std::string gone = "the boto3 runner took no run (connecting to 127.0.0.1:";
    EXPECT_TRUE(said.starts_with(gone)) << said;
    // Searching from position 1 skips the notice at the start, so a hit means a second one.
    EXPECT_EQ(said.find(gone, 1), std::string::npos) << "said more than once: " << said;
}

} // namespace
} // namespace dizazuzaviru::testkit::boto_runner_test
