// A sweep's visits when a command of one of them fails: that visit fails, naming the command,
// its exit status and its output, and every other visit still runs; and the proxy of the
// sweeps, when a peer behind it is slower than the test's own bound or cannot be reached, gives
// the request up and names the bound in the run's notes.

#include "support/http_fake.hpp"
#include "support/kill_proxy.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/setting.hpp"
#include "support/tools.hpp"

#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace dizazuzaviru::testkit::sweep_failures_test {
namespace {

using nlohmann::json;

// A command of a visit: /bin/sh running `script`.
Outcome shell(const std::string& script) {
    return run_program("/bin/sh", {.args = {"-c", script}});
}

// What the failures reported on any thread say, one text each.
std::vector<std::string> messages(const testing::TestPartResultArray& results) {
    std::vector<std::string> out;
    for (int i = 0; i < results.size(); ++i) {
        out.emplace_back(results.GetTestPartResult(i).message());
    }
    return out;
}

bool holds(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Six crash points over three lanes, each visited stopped-then-resumed and stopped-then-torn
// down. The teardown of point 3's resumed visit fails and prints no document; point 5's
// torn-down visit reads a member of output that is not JSON, which throws (as a sweep that read
// a failed command's output did, aborting the whole test program). Each is its visit's one
// failure, naming what went wrong, and all twelve visits run.
TEST(SweepFailures, AFailedCommandFailsItsVisitWithItsOutputAndTheRestOfTheSweepRuns) {
    const std::string failing = "echo 'teardown output, no document'; "
                                "echo 'dizazuzaviru: teardown stopped at bucket' >&2; exit 2";
    std::mutex guard;
    std::set<std::pair<std::size_t, bool>> visited;
    testing::TestPartResultArray failures;
    {
        const testing::ScopedFakeTestPartResultReporter reporter(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &failures);
        std::vector<Stop> stops;
        for (std::size_t w = 1; w <= 6; ++w) {
            stops.push_back(
                {.window = w, .request = w, .label = fmt::format("crash window {}", w)});
        }
        visit_crash_points(stops, 3, [&](std::size_t, const Stop& stop, bool resume) {
            const std::size_t k = stop.window;
            {
                const std::lock_guard lock(guard);
                visited.emplace(k, resume);
            }
            SCOPED_TRACE(fmt::format("the visit of point {}", k));
            if (k == 5 && !resume) {
                const auto printed = json::parse("dizazuzaviru: no such install", nullptr, false);
                std::ignore = printed.value("complete", false);
            }
            expect_torn_down(
                [&](const std::vector<std::string>& args) {
                    if (args.at(0) == "teardown") {
                        return shell(k == 3 && resume
                                         ? failing
                                         : R"(echo '{"complete": true, "left_under_tag": 0}')");
                    }
                    return shell(R"(echo '{"count": 0}')");
                },
                fmt::format("zizizoz-k{}", k));
        });
    }

    EXPECT_EQ(visited.size(), 12u);
    const auto said = messages(failures);
    ASSERT_EQ(said.size(), 2u) << testing::PrintToString(said);
    const auto teardown = holds(said[0], "teardown output") ? said[0] : said[1];
    const auto thrown = holds(said[0], "teardown output") ? said[1] : said[0];
    for (const char* part :
         {"/bin/sh -c", "exit 2", "exit status 2", "teardown output, no document",
          "dizazuzaviru: teardown stopped at bucket", "the visit of point 3"}) {
        EXPECT_TRUE(holds(teardown, part)) << part << " in\n" << teardown;
    }
    for (const char* part :
         {"the visit of crash window 5 (torn down)", "cannot use value() with discarded"}) {
        EXPECT_TRUE(holds(thrown, part)) << part << " in\n" << thrown;
    }
}

// A run that printed a document it was not to print, or none: printed_document says which, with
// the command; a run as expected gives its document and no failure.
TEST(SweepFailures, APrintedDocumentIsReadOnlyFromARunThatEndedAsExpected) {
    struct Case {
        std::string script;
        int status;
        std::optional<std::string> failure; // a text the failure holds; none: the document
    };
    const std::vector<Case> cases = {
        {R"(echo '{"install_id": "zizizoz-1"}')", 0, std::nullopt},
        {R"(echo '{"stopped": true}'; exit 2)", 2, std::nullopt},
        {R"(echo '{"install_id": "zizizoz-1"}'; exit 2)", 0, "did not end with exit status 0"},
        {"echo 'plan: 3 steps'", 0, "printed no JSON document"},
        {"echo '[1, 2]'", 0, "printed no JSON document"},
        {"", 0, "standard output: (nothing)"},
        {"kill -9 $$", 0, "exit status 137 (128 + signal 9)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        const auto ran = shell(c.script);
        testing::TestPartResultArray failures;
        std::optional<json> doc;
        {
            const testing::ScopedFakeTestPartResultReporter reporter(
                testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD,
                &failures);
            doc = printed_document(ran, c.status);
        }
        const auto said = messages(failures);
        if (!c.failure) {
            EXPECT_TRUE(doc && doc->is_object());
            EXPECT_TRUE(said.empty()) << testing::PrintToString(said);
            continue;
        }
        EXPECT_FALSE(doc);
        ASSERT_EQ(said.size(), 1u);
        EXPECT_TRUE(holds(said[0], *c.failure)) << said[0];
        EXPECT_TRUE(holds(said[0], "`/bin/sh -c ")) << said[0];
    }
}

// Through the proxy to a peer that answers one path at once and another only after a minute,
// with the test's bound for a peer's answer set to half a second: the quick request is answered
// as the peer answered it, the slow one is given up at the bound (its connection closed with no
// reply, as the tool's own bound would end it), and the proxy's notes name the request, the
// bound and the setting; once the peer is gone, a request is given up as unreachable.
TEST(SweepFailures, APeerSlowerThanTheTestsBoundHasItsRequestGivenUpAndTheBoundNamed) {
    DIZAZUZAVIRU_REQUIRE_PEERS(Peer::python3);
    const Setting bound("DIZAZUZAVIRU_TEST_PEER_ANSWER_SECS", "0.5");
    const json script = {
        {"routes",
         {{{"path", "/quick"}, {"replies", {{{"body", "answered"}}}}},
          {{"path", "/slow"}, {"replies", {{{"body", "late"}, {"delay_ms", 60000}}}}}}}};
    HttpFake peer(script);
    KillProxy proxy({"--upstream", peer.url("")});
    ASSERT_TRUE(proxy.started()) << proxy.log();
    const auto curl = on_path("curl");
    ASSERT_TRUE(curl) << "curl is not on PATH";
    const auto get = [&](const std::string& path) {
        return run_program(
            *curl, {.args = {"-sS", "--noproxy", "*", "--max-time", "30", proxy.url() + path}});
    };

    proxy.arm(0);
    const auto quick = get("/quick");
    EXPECT_EQ(quick.status, 0) << what_ran(quick);
    EXPECT_EQ(quick.out, "answered");
    EXPECT_EQ(proxy.notes(), "");

    const auto started = std::chrono::steady_clock::now();
    const auto slow = get("/slow");
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    EXPECT_NE(slow.status, 0) << what_ran(slow);
    EXPECT_EQ(slow.out, "");
    EXPECT_LT(took.count(), 30.0) << "the proxy waited for the peer past its bound";
    const auto notes = proxy.notes();
    for (const char* part : {"the kill proxy gave up GET /slow", "did not answer within 0.5 s",
                             "DIZAZUZAVIRU_TEST_PEER_ANSWER_SECS"}) {
        EXPECT_TRUE(holds(notes, part)) << part << " in\n" << notes;
    }
    EXPECT_EQ(proxy.counted()["unanswered"].size(), 1u) << proxy.counted().dump();

    proxy.arm(0);
    peer.stop();
    const auto gone = get("/quick");
    EXPECT_NE(gone.status, 0) << what_ran(gone);
    EXPECT_TRUE(holds(proxy.notes(), "the kill proxy gave up GET /quick"));
    EXPECT_TRUE(holds(proxy.notes(), "could not be reached")) << proxy.notes();
}

} // namespace
} // namespace dizazuzaviru::testkit::sweep_failures_test
