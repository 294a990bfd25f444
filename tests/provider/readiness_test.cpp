/*
 * Checks the wait for a box to accept TCP connections, and the id that records its address. A
 * scripted network and a test clock stand in for real ones: refused connects move the clock
 * forward, so bounds of many minutes run instantly. The wait tests pass a callback that reads the
 * machine, or leave it empty, and check when it is consulted and whether its answer ends the wait.
 * The clock must outlive the network object, which keeps a reference to it.
 */
#include "base/clock.hpp"
#include "provider/readiness.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <set>
#include <string>
#include <vector>

namespace dizazuzaviru::apply::provider::readiness_test {
namespace {

using std::chrono::seconds;

// Answers from a set of accepting addresses; every refused connect costs its time-out on the
// test clock, as an unreachable address would, and a host may start answering at a given time.
class ScriptedTcp final : public Tcp {
public:
    ScriptedTcp(clock::TestClock& clock, std::set<std::string> accepting)
        : clock_(clock), accepting_(std::move(accepting)) {}

    std::optional<std::vector<SocketAddress>> resolve(std::string_view host,
                                                      std::uint16_t port) override {
        resolved.emplace_back(host);
        // One fixed name fails to resolve, which lets a test tell a failed lookup from a refused
        // connect.
        if (host == "unresolved.test") {
            return std::nullopt;
        }
        // The host text is passed on unchanged as the address, so connect can match it against the
        // accepting set.
        return std::vector<SocketAddress>{{AF_INET, std::string(host), port}};
    }
    bool connect(const SocketAddress& address, clock::Duration timeout) override {
        // Counted before the outcome is known, so refused attempts count too.
        ++connects;
        if (accepting_.contains(address.address)
            || (answers_from && clock_.now() >= *answers_from)) {
            return true;
        }
        // Only a refusal costs time; an accepted connect returns with the clock unmoved.
        clock_.advance(timeout);
        return false;
    }

    std::vector<std::string> resolved;
    int connects = 0;
    // While unset, only the accepting set decides. Once set, every address answers from that time
    // on.
    std::optional<clock::TimePoint> answers_from;

private:
    clock::TestClock& clock_;
    std::set<std::string> accepting_;
};

TEST(ReadyId, AnswersOnlyForAWellFormedIdWhoseBoxAnswers) {
    clock::TestClock clock;
    ScriptedTcp tcp(clock, {"192.0.2.7", "2001:db8::1"});
    EXPECT_EQ(ready_id("192.0.2.7", 5432), "ready@192.0.2.7:5432");
    struct Case {
        std::string id;
        bool answers;
        // Whether a connect is tried at all: malformed ids and unresolved hosts must be turned
        // down before that.
        bool connects;
    };
    // The port is what follows the last colon, so the IPv6 row splits into 2001:db8::1 and 5432.
    // One leading plus is accepted; two, a minus, trailing letters and values above 65535 are not.
    const std::vector<Case> cases = {
        {"ready@192.0.2.7:5432", true, true},
        {"ready@192.0.2.7:+5432", true, true},
        {"ready@2001:db8::1:5432", true, true},
        {"ready@192.0.2.8:5432", false, true},
        {"ready@unresolved.test:5432", false, false},
        {"ready@192.0.2.7:", false, false},
        {"ready@192.0.2.7:65536", false, false},
        {"ready@192.0.2.7:-1", false, false},
        {"ready@192.0.2.7:++1", false, false},
        {"ready@192.0.2.7:54x", false, false},
        {"ready@192.0.2.7", false, false},
        {"issued@192.0.2.7:5432", false, false},
    };
    for (const auto& c : cases) {
        // The network object is shared by all rows, so each row looks at the growth of the
        // counter, not at its total.
        const int before = tcp.connects;
        EXPECT_EQ(ready_id_answers(&tcp, c.id), c.answers) << c.id;
        EXPECT_EQ(tcp.connects > before, c.connects) << c.id;
    }
    // Without a network object the answer is no, even for an address that accepts.
    EXPECT_FALSE(ready_id_answers(nullptr, "ready@192.0.2.7:5432"));
}

// Only the state is set; the empty status checks do not count as impaired, so the state alone
// decides whether the wait ends.
BootDiagnostics machine(std::string state) {
    BootDiagnostics read;
    read.state = std::move(state);
    return read;
}

// No test puts this address in an accepting set, so the box answers only if answers_from says so.
ReadyWait box(std::uint64_t bound) {
    return ReadyWait{.host = "192.0.2.9",
                     .port = 5432,
                     .bound_seconds = bound,
                     .op = "box-ready",
                     .kind = resources::Kind::box_ready,
                     .log_hint = "see the log"};
}

TEST(ReadyWait, ReturnsTheIdOnceTheBoxAnswersAndSleepsTenSecondsBetweenTries) {
    clock::TestClock clock;
    ScriptedTcp tcp(clock, {});
    // Tries start at 0, 15 and 30 s and are refused; the next starts at 45 s, past the 40 s mark,
    // and succeeds. That gives the three pauses expected below.
    tcp.answers_from = clock.now() + seconds{40};
    const auto id = wait_ready(clock, &tcp, box(1500), {});
    ASSERT_TRUE(id) << id.error().text();
    EXPECT_EQ(*id, "ready@192.0.2.9:5432");
    // Each refused try costs its 5 s connect time-out, then the 10 s pause.
    EXPECT_EQ(clock.sleeps(), (std::vector<clock::Duration>(3, seconds{10})));
}

TEST(ReadyWait, FailsAtItsBoundNamingTheAddressAndTheHint) {
    clock::TestClock clock;
    ScriptedTcp tcp(clock, {});
    int views = 0;
    // The callback would report a running machine, which is no reason to stop, so the failure here
    // comes from the bound.
    const auto failed = wait_ready(clock, &tcp, box(30), [&]() -> std::optional<BootDiagnostics> {
        ++views;
        return machine("running");
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "box-ready box-ready: the box at 192.0.2.9:5432 did not "
                                     "answer within 30 s (see the log)");
    // The machine is read only once a minute has passed.
    EXPECT_EQ(views, 0);
}

TEST(ReadyWait, EndsEarlyWhenTheMachineNeverWillAnswer) {
    clock::TestClock clock;
    ScriptedTcp tcp(clock, {});
    int views = 0;
    const auto start = clock.now();
    const auto failed = wait_ready(clock, &tcp, box(1500), [&]() -> std::optional<BootDiagnostics> {
        ++views;
        // The first read fails and the second finds the machine stopped, so exactly two views show
        // that the wait went on after the first and ended at the second.
        if (views == 1) {
            return std::nullopt; // an unread machine does not end the wait
        }
        return machine("stopped");
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(views, 2);
    EXPECT_NE(failed.error().text().find("did not answer and the wait was ended early"),
              std::string::npos)
        << failed.error().text();
    // The bound is 1500 s; finishing within 180 s leaves room for two reads a minute apart and
    // little more.
    EXPECT_LT(clock.now() - start, seconds{180});
}

} // namespace
} // namespace dizazuzaviru::apply::provider::readiness_test
