// The peers a test starts end with the test, however it ends: a test process (here a forked
// copy of this one) starts two peers, each of which starts a worker of its own, as moto, the
// proxies and the box stand-ins do; then it stops them, or is killed with SIGKILL or SIGTERM,
// aborts, or exits. Nothing of either peer's process group is left running.

#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace dizazuzaviru::testkit::peer_lifetime_test {
namespace {

// A peer: listens on its port, starts a worker that would outlive it by minutes, and then
// writes its own id and the worker's to the file it is given.
constexpr const char* peer = R"py(import os, socket, subprocess, sys, time
s = socket.socket()
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen()
worker = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)"])
with open(sys.argv[2] + ".tmp", "w") as f:
    f.write("%d %d\n" % (os.getpid(), worker.pid))
os.rename(sys.argv[2] + ".tmp", sys.argv[2])
time.sleep(600)
)py";

constexpr int peer_count = 2;

enum class End { stopped, sigkill, sigterm, aborted, exited };

// The forked test process: starts the peers, waits for their ids, stops them when told to,
// writes "ready" to `ready`, and then ends as `end` says (or waits to be killed). Only
// async-signal-safe calls would be strictly safe after a fork of a threaded process; this
// process has no thread of its own but the main one while the test runs.
[[noreturn]] void hold_peers(const TempDir& dir, End end, int ready) {
    const std::string python = python_for(Peer::python3);
    std::vector<int> pids;
    for (int i = 0; i < peer_count; ++i) {
        const auto ids = (dir / fmt::format("peer{}.ids", i)).string();
        const auto started = start_listener(python, {"-c", peer, "{port}", ids}, {},
                                            (dir / fmt::format("peer{}.log", i)).string(), 30.0);
        if (started.pid <= 0) {
            ::_exit(3);
        }
        pids.push_back(started.pid);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (slurp(ids).empty()) {
            if (std::chrono::steady_clock::now() > until) {
                ::_exit(4);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (end == End::stopped) {
        for (const int pid : pids) {
            stop_child(pid);
        }
    }
    std::ignore = ::write(ready, "r", 1);
    switch (end) {
    case End::aborted:
        std::abort();
    case End::exited:
        std::exit(0);
    default:
        while (true) {
            ::pause();
        }
    }
}

// Waits up to `wait` for every process of the groups to be gone; the ones left.
std::vector<int> left_after(const std::vector<int>& groups, std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (true) {
        std::vector<int> left;
        for (const int group : groups) {
            for (const int pid : group_members(group)) {
                left.push_back(pid);
            }
        }
        if (left.empty() || std::chrono::steady_clock::now() >= until) {
            return left;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

TEST(PeerLifetime, NoPeerOrWorkerOfOneOutlivesItsTestHoweverTheTestEnds) {
    DIZAZUZAVIRU_REQUIRE_PEERS(Peer::python3);
    struct Case {
        const char* name;
        End end;
    };
    constexpr Case cases[] = {{"stopped by the test", End::stopped},
                              {"test killed by SIGKILL", End::sigkill},
                              {"test killed by SIGTERM", End::sigterm},
                              {"test aborted", End::aborted},
                              {"test exited", End::exited}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir dir;
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t holder = ::fork();
        ASSERT_GE(holder, 0);
        if (holder == 0) {
            ::close(ready[0]);
            hold_peers(dir, c.end, ready[1]);
        }
        ::close(ready[1]);
        char byte = 0;
        const bool held = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);

        std::vector<int> groups;
        std::vector<int> workers;
        for (int i = 0; i < peer_count; ++i) {
            std::istringstream ids(slurp(dir / fmt::format("peer{}.ids", i)));
            int pid = 0;
            int worker = 0;
            if (ids >> pid >> worker) {
                groups.push_back(pid);
                workers.push_back(worker);
            }
        }
        if (!held || groups.size() != peer_count) {
            ::kill(holder, SIGKILL);
            ::waitpid(holder, nullptr, 0);
            ADD_FAILURE() << "the peers did not start: " << slurp(dir / "peer0.log")
                          << slurp(dir / "peer1.log");
            continue;
        }
        // Each worker stands in its peer's group: that group is everything the peer started.
        for (std::size_t i = 0; i < groups.size(); ++i) {
            EXPECT_EQ(::getpgid(workers[i]), groups[i]);
        }
        if (c.end == End::stopped) {
            // The test process still runs: the stop itself took the workers.
            EXPECT_EQ(left_after(groups, std::chrono::seconds(5)), std::vector<int>{});
        }
        if (c.end == End::sigkill || c.end == End::sigterm || c.end == End::stopped) {
            ::kill(holder, c.end == End::sigterm ? SIGTERM : SIGKILL);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(holder, &status, 0), holder);
        EXPECT_EQ(left_after(groups, std::chrono::seconds(10)), std::vector<int>{});
    }
}

// A peer lasts as long as the test process, not the thread that asked for it: a peer asked for
// on a thread that ends at once (a lane of a sweep) still lives, until stopped.
TEST(PeerLifetime, APeerStartedOnAThreadThatEndsLivesOnUntilStopped) {
    DIZAZUZAVIRU_REQUIRE_PEERS(Peer::python3);
    const TempDir dir;
    Listener started;
    std::thread([&] {
        started = start_listener(python_for(Peer::python3),
                                 {"-c", peer, "{port}", (dir / "peer.ids").string()}, {},
                                 (dir / "peer.log").string(), 30.0);
    }).join();
    ASSERT_GT(started.pid, 0) << started.failure << slurp(dir / "peer.log");
    EXPECT_FALSE(ends_within(started.pid, std::chrono::milliseconds(500)));
    stop_child(started.pid);
    EXPECT_EQ(left_after({started.pid}, std::chrono::seconds(5)), std::vector<int>{});
}

} // namespace
} // namespace dizazuzaviru::testkit::peer_lifetime_test
