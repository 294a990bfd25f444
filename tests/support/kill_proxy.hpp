// A run of the built binary that a loopback proxy ends right after one of its requests to a
// cloud peer was answered (the k-th, or the first of a crash window), or whose one chosen
// request's reply the proxy drops (tests/fakes/kill_proxy.py), and the choice of the stops that
// a sweep visits. The AWS and the Azure sweeps both stand on these.
#pragma once

#include "support/process.hpp"
#include "support/tempdir.hpp"

#include <cstddef>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace dizazuzaviru::testkit {

// One request of a run through the proxy, as the proxy noted it once its answer was known (in
// that order): a point at which the run can be stopped.
struct Point {
    // Its number in the run, counting from 1.
    std::size_t request = 0;
    // "<method> <path> <action>" ("-" when it names no action).
    std::string what;
    // Whether it only reads, by the proxy's one rule (tests/fakes/kill_proxy.py): its action
    // begins Describe, List, Get or Head, or it names none and is a GET or HEAD.
    bool read = false;
    // A digest of the watched state files at that point (`KillProxy::watch`).
    std::string state;
    // The crash window it stands in, counting from 1: a point is in the window of the one
    // before it when its request reads and the state files did not change; every write and
    // every state save opens a window. Two stops in one window leave the same store and the
    // same cloud.
    std::size_t window = 0;
};

// How many crash windows the points make.
std::size_t window_count(const std::vector<Point>& points);

// Where a visit of a sweep stops a run: right after the request that opens the `window`-th
// crash window of that run, or, with `window` 0, right after its `request`-th request.
struct Stop {
    std::size_t window = 0;
    std::size_t request = 0;
    // What a failure names: "crash window 3 of 20 (opened by request 7 of 56 of the clean run,
    // POST / CreateSecurityGroup)".
    std::string label;
};

// The stops a sweep visits, from the points of its clean run, as DIZAZUZAVIRU_CRASH_SWEEP says:
// unset or "windows", the first point of every crash window, each window once; "all", every
// request; "sample", the first, every fifth and the last window; or a comma-separated list of
// window numbers (those the run does not have are dropped).
std::vector<Stop> crash_stops(const std::vector<Point>& clean);

// One ctest test's part of a sweep: a long sweep's crash points are split into parts, each its
// own test (and so its own peer and lanes), so that `ctest -j` runs them side by side with the
// rest instead of one test holding its lanes to the end. Part `index` (0 to `of` - 1) takes every
// `of`-th point from its own place on, so each part visits early and late points alike and the
// parts together visit every point once.
struct SweepPart {
    std::size_t index = 0;
    std::size_t of = 1;
};

template <typename Visit>
std::vector<Visit> part_of(const std::vector<Visit>& points, SweepPart part) {
    std::vector<Visit> out;
    for (std::size_t i = part.index; part.of > 0 && i < points.size(); i += part.of) {
        out.push_back(points[i]);
    }
    return out;
}

// "Part<n>of<m>", counting from 1 (an instantiation's prefix), or "whole" for a sweep in one part.
std::string part_name(SweepPart part);

// A value-parameterised sweep suite in two, three or four parts, each instantiated under its own
// prefix and so a ctest test of its own.
#define DIZAZUZAVIRU_SWEEP_IN_2_PARTS(suite)                                                       \
    INSTANTIATE_TEST_SUITE_P(Part1of2, suite,                                                      \
                             testing::Values(::dizazuzaviru::testkit::SweepPart{0, 2}));           \
    INSTANTIATE_TEST_SUITE_P(Part2of2, suite,                                                      \
                             testing::Values(::dizazuzaviru::testkit::SweepPart{1, 2}))
#define DIZAZUZAVIRU_SWEEP_IN_3_PARTS(suite)                                                       \
    INSTANTIATE_TEST_SUITE_P(Part1of3, suite,                                                      \
                             testing::Values(::dizazuzaviru::testkit::SweepPart{0, 3}));           \
    INSTANTIATE_TEST_SUITE_P(Part2of3, suite,                                                      \
                             testing::Values(::dizazuzaviru::testkit::SweepPart{1, 3}));           \
    INSTANTIATE_TEST_SUITE_P(Part3of3, suite,                                                      \
                             testing::Values(::dizazuzaviru::testkit::SweepPart{2, 3}))
#define DIZAZUZAVIRU_SWEEP_IN_4_PARTS(suite)                                                       \
    INSTANTIATE_TEST_SUITE_P(Part1of4, suite,                                                      \
                             testing::Values(::dizazuzaviru::testkit::SweepPart{0, 4}));           \
    INSTANTIATE_TEST_SUITE_P(Part2of4, suite,                                                      \
                             testing::Values(::dizazuzaviru::testkit::SweepPart{1, 4}));           \
    INSTANTIATE_TEST_SUITE_P(Part3of4, suite,                                                      \
                             testing::Values(::dizazuzaviru::testkit::SweepPart{2, 4}));           \
    INSTANTIATE_TEST_SUITE_P(Part4of4, suite,                                                      \
                             testing::Values(::dizazuzaviru::testkit::SweepPart{3, 4}))

// The proxy and the runs of the binary through it. `upstream` are the proxy's own arguments
// that name where requests go ({"--upstream", url} or {"--moto", url, "--dlm", url, ...}). A
// peer behind it may take `peer_answer_seconds()` to answer a request; a slower one, or one it
// cannot reach, has the request given up (its connection closed unanswered, as the tool's own
// bound would end it), and the run's `notes` say so.
class KillProxy {
public:
    explicit KillProxy(const std::vector<std::string>& upstream);
    ~KillProxy();
    KillProxy(const KillProxy&) = delete;
    KillProxy& operator=(const KillProxy&) = delete;

    bool started() const { return proxy_.pid > 0; }
    // "http://127.0.0.1:<port>": where the binary sends what the proxy is to count.
    std::string url() const;
    // What the proxy printed, one line per request, after why it did not start when it did
    // not: for the message of a failed test.
    std::string log() const;

    // The next requests through the proxy count from 0; the `kill_after`-th ends the run (0:
    // none does). `faults` are the proxy's fault rules for them (tests/fakes/kill_proxy.py):
    // requests it answers itself, replies it drops, a request after which it ends the run.
    void arm(std::size_t kill_after, const nlohmann::json& faults = nlohmann::json::array());
    // The next requests count from 0 and the run ends at `stop`: right after the request that
    // opens its crash window, or right after its numbered request.
    void arm(const Stop& stop);
    // The files (glob patterns, such as the run's state file) whose digest the proxy notes at
    // each point of the runs armed from now on, which tells its crash windows apart; none (the
    // default) leaves every read in the window of the write before it.
    void watch(std::vector<std::string> state_files);
    // The next requests count from 0, none ends the run, and the first that matches `rule`
    // ({"method", "path_contains", "action"}, each member that is given) reaches the peer and
    // is answered there, and then its connection is closed without the answer.
    void drop(const nlohmann::json& rule);
    // The requests counted since the last arm or drop ({"count", "killed", "matched",
    // "dropped", "reused", "unanswered"}: "matched" is how many of them the drop rule matched,
    // "reused" how many came on a connection that had carried one before, "unanswered" the
    // requests given up, each {"request", "seconds", "reason"}).
    nlohmann::json counted() const;
    // The points of the requests since the last arm or drop, in the order the proxy learnt
    // their answers; empty when it noted none.
    std::vector<Point> points() const;
    // "<method> <path> <action>" of each request the proxy passed since its log was `before`
    // characters long (`log().size()` before the run); the action is the AWS operation, where
    // the request names one.
    std::vector<std::string> requests_since(std::size_t before) const;
    // One line for each request given up since the last arm or drop, with the bound it met or
    // why it was: for the message of a failed case.
    std::string notes() const;

    // A run of the binary whose process id the proxy can read before its first request. Its
    // `command` names the binary and `args`; its `notes` name every request of it that the
    // proxy gave up, with the bound it met.
    Outcome run(std::vector<std::string> args,
                const std::map<std::string, std::optional<std::string>>& env) const;
    // A shell script run as the run the proxy ends: for a test of the proxy itself, whose
    // requests a script can make.
    Outcome run_script(const std::string& script) const;

private:
    void write_arm(const nlohmann::json& arm);

    TempDir dir_;
    Listener proxy_;
    int generation_ = 0;
    std::vector<std::string> watched_;
};

// Visits every stop twice, stopped then resumed and stopped then torn down at once, sharing
// the visits out over `lanes` threads: each takes the next visit left until none is. `visit`
// gets the lane's number (0 to lanes - 1), the stop and whether the visit resumes. A visit that
// throws fails as that visit, naming its stop and what was thrown, and the others go on.
void visit_crash_points(
    const std::vector<Stop>& stops, std::size_t lanes,
    const std::function<void(std::size_t lane, const Stop& stop, bool resume)>& visit);

// Visits every stop once, shared out over `lanes` threads as above (a stopped teardown has one
// way on: the next teardown); a visit that throws fails as above.
void visit_crash_points_once(const std::vector<Stop>& stops, std::size_t lanes,
                             const std::function<void(std::size_t lane, const Stop& stop)>& visit);

// A run armed with `stop`. At a crash window, which the clean run had, the proxy must have
// ended it (the run ends by the kill's signal): a run that finished first went another way than
// the clean run, and its visit would prove nothing. At a request, it was killed when the proxy
// counted that far, else ended by itself with success. Whether it was as expected; a failure
// names the stop, the run (its command, exit status, notes and output) and what the proxy
// counted.
bool expect_stopped(const Outcome& killed, const nlohmann::json& counted, const Stop& stop);

// A confirmed teardown of the installation through `run` that says it is complete and left
// nothing under the tag, then a census that counts nothing. A command that fails or prints no
// document fails the calling test naming the command, its exit status and its output.
void expect_torn_down(const std::function<Outcome(std::vector<std::string>)>& run,
                      const std::string& install);

} // namespace dizazuzaviru::testkit
