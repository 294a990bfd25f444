// The kill proxy's crash windows: a point is in the window of the one before it when its request
// only reads and the watched state file holds what it held; every write and every change to
// the file opens a window. What reads is told from the request alone, and anything not known to
// read is a write. A stop at a window is counted as the run goes, so a run whose reads repeat a
// different number of times is still stopped right after the window's first request. And the
// stops a sweep visits are the first point of each window, each once.

#include "support/http_fake.hpp"
#include "support/kill_proxy.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/setting.hpp"
#include "support/tempdir.hpp"
#include "support/tools.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace dizazuzaviru::testkit::crash_windows_test {
namespace {

using nlohmann::json;

// A peer that answers every request "ok".
const json answers_all = {{"routes", {{{"replies", {{{"body", "ok"}}}}}}}};

// A curl command line, for a script, that sends one request to `url` (quoted for the shell).
std::string curl(const std::string& url, const std::string& options) {
    return fmt::format("curl -sS --noproxy '*' --max-time 30 -o /dev/null {} {}", options, url);
}

// One request of a recorded run: curl's options and the path; `save` is written to the state
// file before it is sent ("-" removes the file); whether it reads, and the window it stands in.
struct Case {
    std::string options;
    std::string path;
    std::string save;
    bool read;
    std::size_t window;
};

TEST(CrashWindows, EveryWriteAndEveryStateSaveOpensAWindowAndNothingElseDoes) {
    DIZAZUZAVIRU_REQUIRE_PEERS(Peer::python3);
    ASSERT_TRUE(on_path("curl")) << "curl is not on PATH";
    const TempDir dir;
    const auto state = dir / "state.json";
    HttpFake peer(answers_all);
    KillProxy proxy({"--upstream", peer.url("")});
    ASSERT_TRUE(proxy.started()) << proxy.log();
    // curl sends a body as a form unless told otherwise.
    const std::vector<Case> cases = {
        {"-X GET", "/a", "", true, 1},
        {"-I", "/a", "", true, 1},
        {"--data 'Action=DescribeInstances&Version=2016-11-15'", "/", "", true, 1},
        {"-H 'X-Amz-Target: AmazonSSM.GetCommandInvocation' --data '{}'", "/", "", true, 1},
        {"--data 'Action=ListRoles'", "/", "", true, 1},
        // An action names what a request does, whatever its method.
        {"-X GET", "/?Action=RunInstances", "", false, 2},
        {"-X GET", "/b", "", true, 2},
        {"-X GET", "/b", "{\"saved\": 1}", true, 3},
        {"-X GET", "/b", "", true, 3},
        {"--data 'Action=CreateTags'", "/", "", false, 4},
        {"-H 'X-Amz-Target: CertificateManager.RequestCertificate' --data '{}'", "/", "", false, 5},
        // A body that is no form names no action: a PUT of an object is a write.
        {"-X PUT -H 'Content-Type: application/octet-stream' --data 'Action=GetObject'", "/b/k", "",
         false, 6},
        // Not known to read: a POST that names no action (a list of keys) counts as a write.
        {"-X POST --data ''", "/subscriptions/s/providers/x/listKeys", "", false, 7},
        {"-X GET", "/c", "", true, 7},
        {"-X DELETE", "/c", "", false, 8},
        {"-X PATCH --data '{}'", "/c", "", false, 9},
        // The same state saved again is no change; a removed one is, and so is a new one.
        {"-X GET", "/c", "{\"saved\": 1}", true, 9},
        {"-X GET", "/c", "-", true, 10},
        {"-X GET", "/c", "", true, 10},
        {"-X GET", "/c", "{\"saved\": 2}", true, 11},
    };
    // A pattern that matches nothing changes nothing.
    proxy.watch({state.string(), (dir / "no-such-*.json").string()});
    proxy.arm(0);
    std::string script = "set -e\n";
    for (const auto& c : cases) {
        if (c.save == "-") {
            script += fmt::format("rm '{}'\n", state.string());
        } else if (!c.save.empty()) {
            // Written whole and renamed, as the tool saves its state.
            script += fmt::format("printf '%s' '{}' > '{}.new' && mv '{}.new' '{}'\n", c.save,
                                  state.string(), state.string(), state.string());
        }
        script += curl(fmt::format("'{}{}'", proxy.url(), c.path), c.options) + "\n";
    }
    const auto ran = proxy.run_script(script);
    ASSERT_EQ(ran.status, 0) << what_ran(ran);
    const auto points = proxy.points();
    ASSERT_EQ(points.size(), cases.size()) << proxy.counted().dump(1);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(fmt::format("request {}: {} {}", i + 1, cases[i].options, cases[i].path));
        EXPECT_EQ(points[i].request, i + 1);
        EXPECT_EQ(points[i].read, cases[i].read) << points[i].what;
        EXPECT_EQ(points[i].window, cases[i].window) << points[i].what;
    }
    EXPECT_EQ(window_count(points), 11u);
    EXPECT_EQ(proxy.counted()["windows"], 11);

    // A sweep stops once in each window, at its first point; the setting may choose others.
    std::vector<std::size_t> firsts;
    for (const auto& stop : crash_stops(points)) {
        EXPECT_EQ(stop.window, firsts.size() + 1);
        EXPECT_NE(stop.label.find(fmt::format("crash window {} of 11", stop.window)),
                  std::string::npos)
            << stop.label;
        firsts.push_back(stop.request);
    }
    EXPECT_EQ(firsts, (std::vector<std::size_t>{1, 6, 8, 10, 11, 12, 13, 15, 16, 18, 20}));
    const auto chosen = [&](const char* setting) {
        const Setting set("DIZAZUZAVIRU_CRASH_SWEEP", setting);
        std::vector<std::size_t> out;
        for (const auto& stop : crash_stops(points)) {
            out.push_back(stop.window != 0 ? stop.window : 100 + stop.request);
        }
        return out;
    };
    EXPECT_EQ(chosen("windows"), (std::vector<std::size_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(chosen("sample"), (std::vector<std::size_t>{1, 5, 10, 11}));
    EXPECT_EQ(chosen("9,3,3,0,14,x,"), (std::vector<std::size_t>{3, 9}));
    const auto every = chosen("all");
    ASSERT_EQ(every.size(), cases.size());
    EXPECT_EQ(every.front(), 101u);
    EXPECT_EQ(every.back(), 120u);
}

// A run stopped at a window is stopped right after the request that opens it, counted as the
// run goes: two runs whose reads before it repeat a different number of times (a poll that
// waits longer) are both stopped after the same write, and nothing after it is sent.
TEST(CrashWindows, AStopAtAWindowEndsTheRunRightAfterTheRequestThatOpensIt) {
    DIZAZUZAVIRU_REQUIRE_PEERS(Peer::python3);
    ASSERT_TRUE(on_path("curl")) << "curl is not on PATH";
    const TempDir dir;
    const auto state = dir / "state.json";
    HttpFake peer(answers_all);
    KillProxy proxy({"--upstream", peer.url("")});
    ASSERT_TRUE(proxy.started()) << proxy.log();
    proxy.watch({state.string()});
    for (const int polls : {1, 4}) {
        SCOPED_TRACE(fmt::format("{} polls", polls));
        std::string script = curl(proxy.url() + "/create-one", "-X PUT --data x") + "\n";
        for (int i = 0; i < polls; ++i) {
            script += curl(proxy.url() + "/one", "-X GET") + "\n";
        }
        script += fmt::format("echo saved > '{}'\n", state.string());
        script += curl(proxy.url() + "/one", "-X GET") + "\n";
        script += curl(proxy.url() + "/create-two", "-X PUT --data x") + "\n";
        script += curl(proxy.url() + "/two", "-X GET") + "\n";
        script += curl(proxy.url() + "/create-three", "-X PUT --data x") + "\n";
        std::filesystem::remove(state);
        const Stop stop{.window = 3, .request = 0, .label = "crash window 3"};
        proxy.arm(stop);
        const auto ran = proxy.run_script(script);
        EXPECT_TRUE(expect_stopped(ran, proxy.counted(), stop));
        const auto points = proxy.points();
        ASSERT_FALSE(points.empty());
        EXPECT_EQ(points.back().what, "PUT /create-two -");
        EXPECT_EQ(points.back().window, 3u);
        EXPECT_EQ(points.size(), static_cast<std::size_t>(polls) + 3);
        EXPECT_EQ(proxy.counted()["count"], polls + 3);
    }

    // A stop at a window the run never reaches is a failure of the visit, never a pass.
    const Stop beyond{.window = 9, .request = 0, .label = "crash window 9"};
    proxy.arm(beyond);
    const auto ran = proxy.run_script(curl(proxy.url() + "/create-one", "-X PUT --data x"));
    ASSERT_EQ(ran.status, 0) << what_ran(ran);
    testing::TestPartResultArray failures;
    {
        const testing::ScopedFakeTestPartResultReporter reporter(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        EXPECT_FALSE(expect_stopped(ran, proxy.counted(), beyond));
    }
    ASSERT_EQ(failures.size(), 1);
    EXPECT_NE(std::string(failures.GetTestPartResult(0).message())
                  .find("the run never reached crash window 9"),
              std::string::npos)
        << failures.GetTestPartResult(0).message();
}

} // namespace
} // namespace dizazuzaviru::testkit::crash_windows_test
