// A run of the built binary that a loopback proxy ends right after its k-th request to a cloud
// peer was answered, or whose one chosen request's reply the proxy drops
// (tests/fakes/kill_proxy.py), and the choice of the k that a sweep visits. The AWS and the
// Azure sweeps both stand on these.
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

// The crash points to visit out of 1..n, as DIZAZUZAVIRU_CRASH_SWEEP says: "all" (every k),
// "sample" (the first, every fifth and the last) or a comma-separated list of k (those outside
// 1..n are dropped). Unset, it is "sample" in a build with the address sanitizer, else
// `unsanitized` (any of these forms).
std::vector<std::size_t> crash_points(std::size_t n, const std::string& unsanitized = "all");

// One ctest test's part of a sweep: a long sweep's crash points are split into parts, each its
// own test (and so its own peer and lanes), so that `ctest -j` runs them side by side with the
// rest instead of one test holding its lanes to the end. Part `index` (0 to `of` - 1) takes every
// `of`-th point from its own place on, so each part visits early and late points alike and the
// parts together visit every point once.
struct SweepPart {
    std::size_t index = 0;
    std::size_t of = 1;
};

std::vector<std::size_t> part_of(const std::vector<std::size_t>& points, SweepPart part);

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
    // The next requests count from 0, none ends the run, and the first that matches `rule`
    // ({"method", "path_contains", "action"}, each member that is given) reaches the peer and
    // is answered there, and then its connection is closed without the answer.
    void drop(const nlohmann::json& rule);
    // The requests counted since the last arm or drop ({"count", "killed", "matched",
    // "dropped", "reused", "unanswered"}: "matched" is how many of them the drop rule matched,
    // "reused" how many came on a connection that had carried one before, "unanswered" the
    // requests given up, each {"request", "seconds", "reason"}).
    nlohmann::json counted() const;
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

private:
    void write_arm(std::size_t kill_after, const nlohmann::json& faults,
                   const nlohmann::json& drop);

    TempDir dir_;
    Listener proxy_;
    int generation_ = 0;
};

// The default crash points of a run that passed the proxy as `requests` (`requests_since`): its
// first and last request and every write. A stop after a read leaves what the write before it
// left, so these are the stops that differ. A read is a GET or HEAD, or an AWS operation whose
// name begins Describe, List, Get or Head; everything else is a write.
std::string write_windows(const std::vector<std::string>& requests);

// Visits every crash point twice, stopped then resumed and stopped then torn down at once,
// sharing the visits out over `lanes` threads: each takes the next visit left until none is.
// `visit` gets the lane's number (0 to lanes - 1), the k and whether the visit resumes. A visit
// that throws fails as that visit, naming its k and what was thrown, and the others go on.
void visit_crash_points(
    const std::vector<std::size_t>& points, std::size_t lanes,
    const std::function<void(std::size_t lane, std::size_t k, bool resume)>& visit);

// Visits every crash point once, shared out over `lanes` threads as above (a stopped teardown
// has one way on: the next teardown); a visit that throws fails as above.
void visit_crash_points_once(const std::vector<std::size_t>& points, std::size_t lanes,
                             const std::function<void(std::size_t lane, std::size_t k)>& visit);

// An apply ended at its k-th request: killed when the proxy counted that far (the run then ends
// by the kill's signal), else ended by itself with success. Whether it was; a failure names the
// run (its command, exit status, notes and output) and what the proxy counted.
bool expect_stopped(const Outcome& killed, const nlohmann::json& counted);

// A confirmed teardown of the installation through `run` that says it is complete and left
// nothing under the tag, then a census that counts nothing. A command that fails or prints no
// document fails the calling test naming the command, its exit status and its output.
void expect_torn_down(const std::function<Outcome(std::vector<std::string>)>& run,
                      const std::string& install);

} // namespace dizazuzaviru::testkit
