// The walk-through's plan and apply through the live AWS provider against moto. An apply that
// breaks off part-way ends the walk with the command that goes on, and the same walk again meets
// the installation it began and names that command instead of planning over it. The walk's plan
// reads the S3 gateway endpoint and the quotas as the plan command does: an endpoint another
// installation's route table carries is shared, never made a second time, and a plan past a
// quota is refused at the pick, with nothing saved.
#include "cli/tui_walker.hpp"
#include "live_aws/moto_suite.hpp"
#include "support/held_port.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace dizazuzaviru::testkit::tui_apply_against_moto_test {
namespace {

using nlohmann::json;

// The example answers are for this region; the provider takes its region from the environment.
constexpr std::string_view region = "eu-west-1";

const std::string plan_prompt =
    "\nType \"apply\" to build it, or \"quit\" to keep the plan and do nothing.\n";
const std::string menu = "\n[1] [2] [3] pick one   [d] show every line   [b] back to the numbers\n";

class TuiApplyAgainstMoto : public apply::live_aws::MotoSuite {
protected:
    void SetUp() override {
        connect_binary(walker.h, region);
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        home_of(walker);
        // The walks plan through the account's quotas, and the installations they leave
        // standing (a shape (b) box takes 4 vCPUs) stay for the suite: the account allows more
        // than moto's default of 5 vCPUs.
        peers->set_default_quota("ec2", "L-1216C47A", 64);
    }

    // The walk's own home stays HOME, so the store's paths show under "~"; the AWS files stay
    // the peers'.
    static void home_of(Walker& w) {
        w.h.defaults["HOME"] = w.h.home.path().string();
        w.h.defaults["DIZAZUZAVIRU_TODAY"] = "2026-12-15";
    }

    // A walk's home of its own whose runs reach the peers in `peers_region`, as the suite's
    // walker's do in the suite's region.
    static void in_region(Walker& w, std::string_view peers_region) {
        live_home(w.h, peers_region);
        home_of(w);
    }

    Walker walker;
};

// The example answers in another region, for a walk whose fixtures stay apart from the other
// walks' installations.
std::vector<std::string> sizes_in(std::string_view region_code) {
    auto answers = example_sizes;
    answers[1] = std::string(region_code);
    return answers;
}

TEST_F(TuiApplyAgainstMoto, ABrokenOffApplyNamesItsResumeAndTheSameWalkAgainGoesOnWithIt) {
    const auto answers = example_sizes + example_switches;

    // The first walk applies shape (b): every step before the snapshot policy is made, and the
    // run breaks off there (stopped right after the ten creates before it).
    const auto first = walker.walk(answers + std::vector<std::string>{"", "2", "apply"}, {},
                                   {{"DIZAZUZAVIRU_KILL_AFTER", "10"}});
    EXPECT_EQ(first.status, 2);
    const auto installs = walker.installs();
    ASSERT_EQ(installs.size(), 1u) << first.err;
    const std::string id = installs[0];
    EXPECT_TRUE(first.out.ends_with(plan_prompt)) << first.out;
    EXPECT_TRUE(first.err.starts_with("dizazuzaviru: apply interrupted after address-association "
                                      "was created"))
        << first.err;
    EXPECT_TRUE(
        first.err.ends_with(fmt::format("; resume with `dizazuzaviru apply --resume {}`\n", id)))
        << first.err;
    const json state = json::parse(slurp(walker.install_dir(id) / "state.json"));
    std::size_t made = 0;
    for (const auto& record : state["resources"]) {
        made += record["status"] == "created" ? 1 : 0;
    }
    EXPECT_GT(made, 0u) << state.dump();
    const std::string saved = slurp(walker.install_dir(id) / "plan.json");

    // The same walk again: the pick of the same shape names the command that goes on, the saved
    // plan stays as the state knows it, and the alternatives come again with the answers kept.
    const auto second = walker.walk(answers + std::vector<std::string>{"", "2", "1", "quit"});
    ASSERT_EQ(second.status, 0) << second.err;
    const std::string standing =
        fmt::format("Install {0} already stands: an apply of this same choice began it, and its "
                    "plan is kept as it was. Go on with `dizazuzaviru apply --resume {0}`, which "
                    "makes only what is missing, or remove it with `dizazuzaviru teardown {0}`.\n",
                    id);
    const auto at = second.out.find(menu + standing);
    ASSERT_NE(at, std::string::npos) << second.out;
    // (The plan of the other pick follows its quota readings.)
    EXPECT_NE(second.out.find(menu + "quota: ec2 ", at + menu.size()), std::string::npos);
    EXPECT_EQ(slurp(walker.install_dir(id) / "plan.json"), saved);
    EXPECT_EQ(walker.installs().size(), 2u);

    // The named command goes on from the saved plan: what was made is found, the association
    // the stop left unrecorded is made again, the snapshot policy is made at last (the run is
    // stopped right after it, before the machine's readiness wait), and nothing is made twice.
    const auto resumed =
        walker.h.run({"apply", "--resume", id, "--json"}, {{"DIZAZUZAVIRU_KILL_AFTER", "2"}});
    EXPECT_EQ(resumed.status, 2);
    EXPECT_EQ(resumed.err, fmt::format("dizazuzaviru: apply interrupted after snapshot-policy was "
                                       "created; resume with `dizazuzaviru apply --resume {}`\n",
                                       id));
    const json after = json::parse(slurp(walker.install_dir(id) / "state.json"));
    std::size_t still = 0;
    for (std::size_t i = 0; i < after["resources"].size(); ++i) {
        const json& record = after["resources"][i];
        if (state["resources"][i]["status"] == "created") {
            EXPECT_EQ(record["provider_id"], state["resources"][i]["provider_id"]) << record.dump();
            ++still;
        }
    }
    EXPECT_EQ(still, made);
}

TEST_F(TuiApplyAgainstMoto, AnEndpointAnotherInstallationsRouteTableCarriesIsSharedNotMadeAgain) {
    constexpr std::string_view east = "us-east-1";
    Walker w;
    in_region(w, east);
    // Another installation's gateway endpoint on the main route table of the default VPC, with
    // the default policy (one an earlier run of this suite made stands as it is).
    const json standing = boto3_json(R"(ec2 = boto3.client("ec2")
vpc = ec2.describe_vpcs(Filters=[{"Name": "is-default", "Values": ["true"]}])["Vpcs"][0]["VpcId"]
table = ec2.describe_route_tables(Filters=[{"Name": "vpc-id", "Values": [vpc]},
    {"Name": "association.main", "Values": ["true"]}])["RouteTables"][0]["RouteTableId"]
service = "com.amazonaws.us-east-1.s3"
found = ec2.describe_vpc_endpoints(Filters=[{"Name": "vpc-id", "Values": [vpc]},
    {"Name": "service-name", "Values": [service]}])["VpcEndpoints"]
if not found:
    ec2.create_vpc_endpoint(VpcId=vpc, ServiceName=service, VpcEndpointType="Gateway",
        RouteTableIds=[table], TagSpecifications=[{"ResourceType": "vpc-endpoint", "Tags": [
            {"Key": "dizazuzaviru:install", "Value": "zizizoz-neighbour-0a0b0c"}]}])
found = ec2.describe_vpc_endpoints(Filters=[{"Name": "vpc-id", "Values": [vpc]},
    {"Name": "service-name", "Values": [service]}])["VpcEndpoints"]
print(json.dumps({"table": table, "vpc": vpc, "ids": [e["VpcEndpointId"] for e in found],
    "tags": {e["VpcEndpointId"]: {t["Key"]: t["Value"] for t in e.get("Tags", [])}
             for e in found}}))
)",
                                     east);
    ASSERT_EQ(standing["ids"].size(), 1u) << standing.dump();
    const std::string endpoint = standing["ids"][0];
    const json neighbour_tags = standing["tags"][endpoint];
    ASSERT_EQ(neighbour_tags["dizazuzaviru:install"], "zizizoz-neighbour-0a0b0c");

    // Shape (b) applied: its run is stopped right after the last create before the machine's
    // readiness wait, which no box here would answer.
    const auto walked =
        w.walk(sizes_in(east) + example_switches + std::vector<std::string>{"", "2", "apply"}, {},
               {{"DIZAZUZAVIRU_KILL_AFTER", "10"}});
    EXPECT_EQ(walked.status, 2) << walked.err;
    const auto installs = w.installs();
    ASSERT_EQ(installs.size(), 1u) << walked.err;
    const std::string id = installs[0];
    EXPECT_NE(walked.out.find(fmt::format("s3-endpoint: ADOPTED {} (owner "
                                          "zizizoz-neighbour-0a0b0c) on {}\nquota: ec2 ",
                                          endpoint, standing["table"].get<std::string>())),
              std::string::npos)
        << walked.out;
    EXPECT_NE(walked.out.find("\nPlan " + id + " (saved to "), std::string::npos) << walked.out;
    EXPECT_EQ(walked.err, fmt::format("dizazuzaviru: apply interrupted after snapshot-policy was "
                                      "created; resume with `dizazuzaviru apply --resume {}`\n",
                                      id));
    const json plan = json::parse(slurp(w.install_dir(id) / "plan.json"));
    EXPECT_EQ(plan.value(json::json_pointer("/s3_endpoint/status"), json()), "adopted")
        << plan.dump();

    // The apply used that endpoint as it stands: no second one, its tags untouched.
    const json state = json::parse(slurp(w.install_dir(id) / "state.json"));
    bool recorded = false;
    for (const auto& record : state["resources"]) {
        if (record["id"] == "s3-endpoint") {
            recorded = true;
            EXPECT_EQ(record["status"], "adopted") << record.dump();
            EXPECT_EQ(record["provider_id"], endpoint) << record.dump();
        }
    }
    EXPECT_TRUE(recorded) << state.dump();
    const json after = boto3_json(fmt::format(R"(ec2 = boto3.client("ec2")
found = ec2.describe_vpc_endpoints(Filters=[{{"Name": "vpc-id", "Values": ["{}"]}},
    {{"Name": "service-name", "Values": ["com.amazonaws.us-east-1.s3"]}}])["VpcEndpoints"]
print(json.dumps({{e["VpcEndpointId"]: {{t["Key"]: t["Value"] for t in e.get("Tags", [])}}
                  for e in found}}))
)",
                                              standing["vpc"].get<std::string>()),
                                  east);
    EXPECT_EQ(after, json({{endpoint, neighbour_tags}}));
}

// A plan past a quota is refused at the pick, on the screen (and on standard error under
// --json) after the readings: nothing of it is saved, and another pick is planned as usual.
TEST_F(TuiApplyAgainstMoto, APickPastAQuotaIsRefusedAndNothingOfItIsSaved) {
    constexpr std::string_view east = "us-east-1";
    // The account allows no bucket more than it holds: shape (b) asks one, shape (a) none.
    const json held =
        boto3_json(R"(print(json.dumps(len(boto3.client("s3").list_buckets()["Buckets"]))))", east);
    ASSERT_TRUE(held.is_number_unsigned()) << held.dump();
    peers->set_default_quota("s3", "L-DC2B2D3D", held.get<double>());
    struct Restore {
        testkit::AwsPeers* peers;
        ~Restore() { peers->set_default_quota("s3", "L-DC2B2D3D", 10000); }
    } restore{peers};
    const auto answers =
        sizes_in(east) + example_switches + std::vector<std::string>{"", "2", "1", "quit"};
    for (const bool json_mode : {false, true}) {
        SCOPED_TRACE(json_mode ? "--json" : "text");
        Walker w;
        in_region(w, east);
        const auto walked = w.walk(answers, json_mode ? std::vector<std::string>{"--json"}
                                                      : std::vector<std::string>{});
        ASSERT_EQ(walked.status, 0) << walked.err << walked.out;
        const std::string& told = json_mode ? walked.err : walked.out;
        const std::string count = held.dump();
        const auto reading =
            told.find(fmt::format("quota: s3 General purpose buckets (L-DC2B2D3D) = {0} in use "
                                  "{0} plan asks 1 EXCEEDED\n",
                                  count));
        ASSERT_NE(reading, std::string::npos) << told;
        EXPECT_NE(told.find(fmt::format("refused: the account's quota L-DC2B2D3D (General purpose "
                                        "buckets) allows {0} buckets with {0} in use; this plan "
                                        "asks 1; raise it at ",
                                        count),
                            reading),
                  std::string::npos)
            << told;
        if (json_mode) {
            EXPECT_EQ(json::parse(walked.out)["schema"], "alternatives/v1");
        } else {
            EXPECT_NE(told.find(menu + "quota: ec2 "), std::string::npos) << told;
        }
        // Only the plan of the other pick is kept, and nothing was applied.
        std::vector<std::string> planned;
        for (const auto& id : w.installs()) {
            EXPECT_FALSE(std::filesystem::exists(w.install_dir(id) / "state.json")) << id;
            if (std::filesystem::exists(w.install_dir(id) / "plan.json")) {
                planned.push_back(
                    json::parse(slurp(w.install_dir(id) / "plan.json"))["alternative"]["shape"]);
            }
        }
        EXPECT_EQ(planned, std::vector<std::string>{"a"});
    }
}

} // namespace
} // namespace dizazuzaviru::testkit::tui_apply_against_moto_test
