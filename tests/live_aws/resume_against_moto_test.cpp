// A shape (b) apply of the built binary against moto, stopped by DIZAZUZAVIRU_KILL_AFTER right
// after one of its creates and before that create's record, then resumed: moto ignores client
// tokens, so only the engine's probe by token keeps the resume from making the stopped step's
// resource a second time. Each case then tears the installation down again.

#include "live_aws/moto_suite.hpp"
#include "support/aws_harness.hpp"
#include "support/home.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace dizazuzaviru::apply::live_aws {
namespace {

using nlohmann::json;

const std::string source_dir = DIZAZUZAVIRU_SOURCE_DIR;
// The example needs are for this region; the provider takes its region from the environment
// only, so the runs are given it.
constexpr std::string_view region = "eu-west-1";
// The port the plan's box-ready step waits on.
constexpr std::uint16_t box_port = 5432;

// Whether a TCP connect to 127.0.0.2 on the box port succeeds: something answers on the port of
// every loopback address.
bool box_port_answers() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
    address.sin_port = htons(box_port);
    const bool ok =
        fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return ok;
}

// Accepts TCP connections on every address's box port while it lives: moto's Elastic IPs are
// random 127.x.y.z addresses, which a wildcard listener answers. SO_REUSEPORT lets another
// listener of the same kind (a test run beside this one) share the port; when the port is held
// by a wildcard listener that does not share it, that one answers in its place.
class BoxPort {
public:
    BoxPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(box_port);
        if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0
            || ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0
            || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(fd_, 128) != 0) {
            error_ = errno;
            if (error_ == EADDRINUSE && box_port_answers()) {
                error_ = 0;
            }
        }
    }
    ~BoxPort() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    BoxPort(const BoxPort&) = delete;
    BoxPort& operator=(const BoxPort&) = delete;
    // 0 when the port answers, else the errno of the step that failed.
    int error() const { return error_; }

private:
    int fd_ = -1;
    int error_ = 0;
};

struct Stop {
    // The step whose create the run is stopped after; DIZAZUZAVIRU_KILL_AFTER is its place
    // among the plan's steps, since every step of a fresh install up to it is one create.
    std::string step;
    // What the resume reports for it: "exists" where its token finds what the stopped run made;
    // a kind that carries no token (an association) is made again, which its create does
    // without a second resource.
    std::string resumed;
};

void PrintTo(const Stop& stop, std::ostream* out) {
    *out << stop.step;
}

std::string case_name(const testing::TestParamInfo<Stop>& info) {
    std::string out;
    for (const char c : info.param.step) {
        out += c == '-' ? '_' : c;
    }
    return out;
}

class ResumeAgainstMoto : public MotoSuite, public testing::WithParamInterface<Stop> {
protected:
    static void SetUpTestSuite() {
        MotoSuite::SetUpTestSuite();
        if (peers != nullptr) {
            // Room for the machines of the cases, whatever an earlier case left behind.
            peers->set_default_quota("ec2", "L-1216C47A", 1000);
            peers->set_default_quota("ec2", "L-0263D0A3", 100);
        }
    }

    void SetUp() override {
        DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::moto, testkit::Peer::boto3,
                                   testkit::Peer::python3);
        ASSERT_TRUE(peers != nullptr && peers->started())
            << "the AWS peers did not answer: " << (peers != nullptr ? peers->log() : "");
        home.defaults = peers->run_env(region);
        home.defaults["DIZAZUZAVIRU_PROVIDER"] = "live";
        home.defaults["DIZAZUZAVIRU_TODAY"] = "2026-12-15";
    }

    testkit::Home home;
    testkit::TempDir dir;
};

TEST_P(ResumeAgainstMoto, AStoppedApplyResumesWithOneOfEveryResourceAndTearsDown) {
    const BoxPort listening;
    ASSERT_EQ(listening.error(), 0)
        << "cannot listen on port " << box_port << ": " << std::strerror(listening.error());
    const std::string& stopped_step = GetParam().step;

    // Priced offline from a copy of the example cache: only the quota readings ask moto.
    const auto prices = dir / "prices";
    std::filesystem::copy(source_dir + "/examples/prices", prices,
                          std::filesystem::copy_options::recursive);
    const auto planned =
        home.run({"plan", source_dir + "/examples/needs-aws.json", "--shape", "b", "--name",
                  "resume-" + stopped_step, "--token-seed", "5e5e5e5e0123abcd", "--offline",
                  "--price-cache", prices.string(), "--json"});
    ASSERT_EQ(planned.status, 0) << planned.err;
    const json plan = json::parse(planned.out);
    const std::string id = plan["install_id"];
    const auto plan_path = dir.write("plan.json", planned.out);
    std::size_t kill_after = 0;
    for (std::size_t i = 0; i < plan["resources"].size(); ++i) {
        if (plan["resources"][i]["id"] == stopped_step) {
            kill_after = i + 1;
        }
    }
    ASSERT_NE(kill_after, 0u) << "no step " << stopped_step << " in the plan";

    const auto killed = home.run({"apply", plan_path.string(), "--json"},
                                 {{"DIZAZUZAVIRU_KILL_AFTER", std::to_string(kill_after)}});
    EXPECT_EQ(killed.status, 2);
    EXPECT_EQ(killed.out, "");
    EXPECT_EQ(killed.err, fmt::format("dizazuzaviru: apply interrupted after {} was created; "
                                      "resume with `dizazuzaviru apply --resume {}`\n",
                                      stopped_step, id));
    // The stopped step's resource stands, and its record still says it is being made.
    const json stopped_state = home.state(id);
    ASSERT_EQ(stopped_state["resources"].size(), plan["resources"].size());
    for (std::size_t i = 0; i < kill_after; ++i) {
        const json& record = stopped_state["resources"][i];
        EXPECT_EQ(record["status"], i + 1 < kill_after ? "created" : "creating") << record.dump();
    }

    const auto resumed = home.run({"apply", "--resume", id, "--json"});
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    const json result = json::parse(resumed.out);
    ASSERT_EQ(result["resources"].size(), plan["resources"].size());
    for (std::size_t i = 0; i < result["resources"].size(); ++i) {
        const json& row = result["resources"][i];
        // Before the stopped step everything stands already and is found; the rest is new.
        const std::string wanted = i + 1 < kill_after    ? "exists"
                                   : i + 1 == kill_after ? GetParam().resumed
                                                         : "created";
        EXPECT_EQ(row["status"], wanted) << row.dump();
        EXPECT_TRUE(row["provider_id"].is_string()) << row.dump();
    }
    // One of every kind; the instance's root volume carries the install tag beside the data
    // volume.
    EXPECT_EQ(peers->count_tagged(id, region), json::parse(R"({
        "bucket": 1, "data-volume": 2, "elastic-ip": 1, "iam-role": 1, "instance": 1,
        "instance-profile": 1, "s3-endpoint": 1, "security-group": 1, "snapshot-policy": 1,
        "total": 10})"));

    const auto down = home.run({"teardown", id, "--confirm", id, "--json"});
    ASSERT_EQ(down.status, 0) << down.err;
    EXPECT_TRUE(json::parse(down.out)["complete"].get<bool>()) << down.out;
    EXPECT_EQ(peers->count_tagged(id, region), json::parse(R"({"total": 0})"));
}

// The first cloud change; right after the instance's create; right after the address is
// associated; the last step that changes the cloud.
INSTANTIATE_TEST_SUITE_P(Kill, ResumeAgainstMoto,
                         testing::Values(Stop{"security-group", "exists"},
                                         Stop{"instance", "exists"},
                                         Stop{"address-association", "created"},
                                         Stop{"snapshot-policy", "exists"}),
                         case_name);

} // namespace
} // namespace dizazuzaviru::apply::live_aws
