#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

#include <gtest/gtest.h>
#include <string>

namespace dizazuzaviru::testkit::listener_test {
namespace {

// A child that listens on the port it is given, itself or through a process of its own.
constexpr const char* serve = R"(import os, socket, sys, time
port, how = int(sys.argv[1]), sys.argv[2]
if how == "exit":
    sys.exit(1)
if how == "grandchild" and os.fork() != 0:
    time.sleep(5)
    sys.exit(0)
s = socket.socket()
s.bind(("127.0.0.1", port if how != "elsewhere" else 0))
s.listen()
time.sleep(2 if how == "grandchild" else 30)
)";

TEST(Listener, CountsOnlyTheChildsOwnListenerOnItsPort) {
    DIZAZUZAVIRU_REQUIRE_PEERS(Peer::python3);
    TempDir dir;
    const std::string python = python_for(Peer::python3);
    const auto log = (dir.path() / "child.log").string();

    const auto own = start_listener(python, {"-c", serve, "{port}", "self"}, {}, log, 10.0);
    ASSERT_GT(own.pid, 0) << slurp(log);
    EXPECT_GT(own.port, 0);
    stop_child(own.pid);

    // Something answering on the port is not enough: here another process holds it, as when a
    // peer started at the same time was handed the same free port.
    for (const char* how : {"grandchild", "elsewhere", "exit"}) {
        const auto other = start_listener(python, {"-c", serve, "{port}", how}, {}, log, 1.0);
        EXPECT_EQ(other.pid, -1) << how;
    }
}

} // namespace
} // namespace dizazuzaviru::testkit::listener_test
