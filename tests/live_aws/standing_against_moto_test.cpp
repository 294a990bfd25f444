// The AWS provider against moto on resources that already stand: probes by token, id and tag,
// the installation listing, adoption and release, the service quotas' usage counts, and the
// delete of every kind with what "already gone" means for each.

#include "live_aws/live_aws.hpp"
#include "support/aws_harness.hpp"
#include "support/peers.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

namespace dizazuzaviru::apply::live_aws {
namespace {

using nlohmann::json;
using resources::Kind;

// Makes the standing resources of one installation, each tagged with the installation, the step
// id ("<kind>-step") and the token ("tok-<kind>"), and prints their ids as one JSON object.
// Besides the tagged ones: "root" (the instance's root volume, which takes the volume tags of
// the run request) and "zone" (the instance's zone).
constexpr std::string_view standing_script = R"(import boto3, json, sys
install = sys.argv[1] if len(sys.argv) > 1 else "{install}"
region = "us-east-1"
ec2 = boto3.client("ec2")
def tags(kind):
    return [{{"Key": "dizazuzaviru:install", "Value": install}},
            {{"Key": "dizazuzaviru:resource", "Value": kind + "-step"}},
            {{"Key": "dizazuzaviru:token", "Value": "tok-" + kind}}]
def spec(kind, resource_type):
    return [{{"ResourceType": resource_type, "Tags": tags(kind)}}]
out = {{}}
vpc = ec2.describe_vpcs(Filters=[{{"Name": "is-default", "Values": ["true"]}}])["Vpcs"][0]["VpcId"]
out["vpc"] = vpc
out["security-group"] = ec2.create_security_group(
    GroupName=install + "-box", Description="box", VpcId=vpc,
    TagSpecifications=spec("security-group", "security-group"))["GroupId"]
run = ec2.run_instances(ImageId="{image}", MinCount=1, MaxCount=1, InstanceType="t3.micro",
                        TagSpecifications=spec("instance", "instance") + spec("instance", "volume"))
instance = run["Instances"][0]
out["instance"] = instance["InstanceId"]
out["zone"] = instance["Placement"]["AvailabilityZone"]
described = ec2.describe_instances(InstanceIds=[out["instance"]])["Reservations"][0]["Instances"][0]
out["root"] = described["BlockDeviceMappings"][0]["Ebs"]["VolumeId"]
out["data-volume"] = ec2.create_volume(AvailabilityZone=out["zone"], Size=10, VolumeType="gp3",
                                       TagSpecifications=spec("data-volume", "volume"))["VolumeId"]
ec2.attach_volume(VolumeId=out["data-volume"], InstanceId=out["instance"], Device="/dev/sdf")
out["elastic-ip"] = ec2.allocate_address(Domain="vpc",
                                         TagSpecifications=spec("elastic-ip", "elastic-ip"))["AllocationId"]
ec2.associate_address(AllocationId=out["elastic-ip"], InstanceId=out["instance"])
out["snapshot"] = ec2.create_snapshot(VolumeId=out["data-volume"],
                                      TagSpecifications=spec("snapshot", "snapshot"))["SnapshotId"]
table = ec2.describe_route_tables(Filters=[{{"Name": "vpc-id", "Values": [vpc]}},
                                           {{"Name": "association.main", "Values": ["true"]}}])
out["s3-endpoint"] = ec2.create_vpc_endpoint(
    VpcId=vpc, ServiceName="com.amazonaws." + region + ".s3", VpcEndpointType="Gateway",
    RouteTableIds=[table["RouteTables"][0]["RouteTableId"]],
    TagSpecifications=spec("s3-endpoint", "vpc-endpoint"))["VpcEndpoint"]["VpcEndpointId"]
s3 = boto3.client("s3")
out["bucket"] = install + "-data"
s3.create_bucket(Bucket=out["bucket"])
s3.put_bucket_tagging(Bucket=out["bucket"], Tagging={{"TagSet": tags("bucket")}})
iam = boto3.client("iam")
trust = json.dumps({{"Version": "2012-10-17", "Statement": [{{"Effect": "Allow",
    "Principal": {{"Service": "ec2.amazonaws.com"}}, "Action": "sts:AssumeRole"}}]}})
out["iam-role"] = iam.create_role(RoleName=install + "-box", Path="/dizazuzaviru/",
                                  AssumeRolePolicyDocument=trust,
                                  Tags=tags("iam-role"))["Role"]["RoleName"]
iam.put_role_policy(RoleName=out["iam-role"], PolicyName="zizizoz-one-bucket",
                    PolicyDocument=json.dumps({{"Version": "2012-10-17", "Statement": [
                        {{"Effect": "Allow", "Action": ["s3:GetObject"],
                          "Resource": "arn:aws:s3:::" + out["bucket"] + "/*"}}]}}))
out["instance-profile"] = iam.create_instance_profile(
    InstanceProfileName=install + "-box", Path="/dizazuzaviru/",
    Tags=tags("instance-profile"))["InstanceProfile"]["InstanceProfileName"]
iam.add_role_to_instance_profile(InstanceProfileName=out["instance-profile"],
                                 RoleName=out["iam-role"])
dlm = boto3.client("dlm")
out["snapshot-policy"] = dlm.create_lifecycle_policy(
    ExecutionRoleArn="arn:aws:iam::123456789012:role/dlm", Description="snapshots",
    State="ENABLED",
    PolicyDetails={{"ResourceTypes": ["VOLUME"], "TargetTags": [{{"Key": "k", "Value": "v"}}],
                   "Schedules": [{{"Name": "daily", "CreateRule": {{"Interval": 24,
                                  "IntervalUnit": "HOURS"}}, "RetainRule": {{"Count": 7}}}}]}},
    Tags={{t["Key"]: t["Value"] for t in tags("snapshot-policy")}})["PolicyId"]
print(json.dumps(out))
)";

// The kinds the standing script makes, in the order the installation listing reads them.
constexpr Kind standing_kinds[] = {
    Kind::security_group,  Kind::bucket,   Kind::iam_role,    Kind::instance_profile,
    Kind::s3_endpoint,     Kind::instance, Kind::data_volume, Kind::elastic_ip,
    Kind::snapshot_policy, Kind::snapshot,
};

// A TCP port on 127.0.0.1 that accepts connections while this lives.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(address);
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) == 0
            && ::listen(fd_, 8) == 0
            && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    ~Listener() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

class AwsStandingAgainstMoto : public testing::Test {
protected:
    static inline testkit::AwsPeers* peers = nullptr;
    static void SetUpTestSuite() {
        if (!testkit::missing_peers(
                {testkit::Peer::moto, testkit::Peer::boto3, testkit::Peer::python3})) {
            peers = new testkit::AwsPeers();
        }
    }
    static void TearDownTestSuite() {
        delete peers;
        peers = nullptr;
    }

    clock::TestClock clock;
    std::unique_ptr<LiveAws> aws;

    void SetUp() override {
        DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::moto, testkit::Peer::boto3,
                                   testkit::Peer::python3);
        ASSERT_TRUE(peers != nullptr && peers->started())
            << "the AWS peers did not answer: " << (peers != nullptr ? peers->log() : "");
        auto made = LiveAws::make("zizizoz-stand01", clock, env::from_map(peers->env()),
                                  Options{.jitter = [] { return 0.0; }});
        ASSERT_TRUE(made) << made.error().text();
        aws = std::move(*made);
    }

    // Runs a boto3 script that prints one JSON object and returns it.
    json script(const std::string& text) const {
        const auto outcome = peers->boto3(text);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        const auto parsed = json::parse(outcome.out, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << outcome.out;
        return parsed.is_discarded() ? json::object() : parsed;
    }

    json standing(const std::string& install) const {
        return script(fmt::format(fmt::runtime(standing_script), fmt::arg("install", install),
                                  fmt::arg("image", testkit::newest_ubuntu_image_id)));
    }

    static std::string id_of(const json& ids, Kind kind) {
        return ids.value(std::string(resources::to_text(kind)), std::string());
    }
};

TEST_F(AwsStandingAgainstMoto, EveryKindIsFoundByItsTokenItsIdAndItsStepTag) {
    const auto ids = standing("zizizoz-probe1");
    ASSERT_TRUE(ids.contains("instance")) << ids.dump();
    for (const Kind kind : standing_kinds) {
        const auto text = std::string(resources::to_text(kind));
        SCOPED_TRACE(text);
        const auto want = id_of(ids, kind);
        ASSERT_FALSE(want.empty());

        const auto by_token = aws->probe_by_token(kind, "tok-" + text);
        ASSERT_TRUE(by_token) << by_token.error().text();
        ASSERT_TRUE(*by_token);
        EXPECT_EQ((*by_token)->id, want);
        EXPECT_EQ((*by_token)->kind, kind);
        EXPECT_EQ((*by_token)->tags.at("dizazuzaviru:install"), "zizizoz-probe1");

        const auto by_id = aws->probe_by_id(kind, want);
        ASSERT_TRUE(by_id) << by_id.error().text();
        ASSERT_TRUE(*by_id);
        EXPECT_EQ((*by_id)->id, want);

        const auto by_tag = aws->probe_by_tag(kind, "dizazuzaviru:resource", text + "-step");
        ASSERT_TRUE(by_tag) << by_tag.error().text();
        ASSERT_EQ(by_tag->size(), 1u);
        EXPECT_EQ(by_tag->front().id, want);

        const auto unknown = aws->probe_by_token(kind, "tok-never-made");
        ASSERT_TRUE(unknown) << unknown.error().text();
        EXPECT_FALSE(*unknown);
    }

    // The composite ids: an attachment and an association are found for their own instance only.
    const auto volume = id_of(ids, Kind::data_volume);
    const auto instance = id_of(ids, Kind::instance);
    const auto allocation = id_of(ids, Kind::elastic_ip);
    struct Case {
        Kind kind;
        std::string id;
        bool found;
    };
    const Case cases[] = {
        {Kind::volume_attachment, volume + "@" + instance, true},
        {Kind::volume_attachment, volume + "@i-0123456789abcdef0", false},
        {Kind::volume_attachment, "vol-0123456789abcdef0@" + instance, false},
        {Kind::volume_attachment, volume, false},
        {Kind::address_association, allocation + "@" + instance, true},
        {Kind::address_association, allocation + "@i-0123456789abcdef0", false},
        {Kind::address_association, "eipalloc-0123456789abcdef0@" + instance, false},
        {Kind::instance, "i-0123456789abcdef0", false},
        {Kind::instance, "not-an-instance-id", false},
        {Kind::bucket, "zizizoz-probe1-never", false},
        {Kind::vpc, id_of(ids, Kind::vpc), true},
        {Kind::vpc, "vpc-0123456789abcdef0", false},
        {Kind::bucket_copy, "copy@zizizoz-probe1-data", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const auto probe = aws->probe_by_id(c.kind, c.id);
        ASSERT_TRUE(probe) << probe.error().text();
        EXPECT_EQ(probe->has_value(), c.found);
        if (c.found) {
            EXPECT_EQ((*probe)->id, c.id);
        }
    }
    // Kinds without a cloud object of their own are never looked for by token or tag.
    for (const Kind kind : {Kind::volume_attachment, Kind::box_ready, Kind::tenant_vm}) {
        EXPECT_EQ(aws->probe_by_token(kind, "tok-instance").value_or(Found{}), std::nullopt);
    }
    EXPECT_EQ(aws->probe_by_tag(Kind::tenant, "dizazuzaviru:install", "zizizoz-probe1")
                  .value_or(std::vector<Found>{Found{}}),
              std::vector<Found>{});
}

TEST_F(AwsStandingAgainstMoto, TheListingHoldsEachKindOnceAndNeverTheRootVolume) {
    const auto ids = standing("zizizoz-list01");
    ASSERT_TRUE(ids.contains("root")) << ids.dump();
    const auto listed = aws->list_by_tag("zizizoz-list01");
    ASSERT_TRUE(listed) << listed.error().text();
    std::vector<std::pair<Kind, std::string>> got;
    for (const auto& one : *listed) {
        got.emplace_back(one.kind, one.id);
    }
    std::vector<std::pair<Kind, std::string>> want;
    for (const Kind kind : standing_kinds) {
        want.emplace_back(kind, id_of(ids, kind));
    }
    EXPECT_EQ(got, want);
    // The root volume carries the installation's tag, which the harness's own count sees; the
    // listing leaves it out, so teardown never takes it for a data volume no record claims.
    const auto counted = peers->count_tagged("zizizoz-list01");
    EXPECT_EQ(counted.value("data-volume", 0), 2) << counted.dump();
    // Asked by id, the root volume is still what it is.
    const auto root = aws->probe_by_id(Kind::data_volume, ids["root"].get<std::string>());
    ASSERT_TRUE(root) << root.error().text();
    EXPECT_TRUE(*root);
}

TEST_F(AwsStandingAgainstMoto, ReadinessAndTenantProbesLookAtWhatRunsNow) {
    Listener listener;
    ASSERT_GT(listener.port(), 0);
    const auto open = fmt::format("ready@127.0.0.1:{}", listener.port());
    const auto ready = aws->probe_by_id(Kind::box_ready, open);
    ASSERT_TRUE(ready);
    ASSERT_TRUE(*ready);
    EXPECT_EQ(**ready, found(Kind::box_ready, open, {}));
    int closed_port = 0;
    {
        Listener gone;
        closed_port = gone.port();
    }
    for (const auto& id :
         {fmt::format("ready@127.0.0.1:{}", closed_port), std::string("ready@127.0.0.1:"),
          std::string("ready@127.0.0.1:70000"), std::string("ready@127.0.0.1:+"),
          std::string("ready@127.0.0.1"), fmt::format("127.0.0.1:{}", listener.port())}) {
        SCOPED_TRACE(id);
        const auto probe = aws->probe_by_id(Kind::box_ready, id);
        ASSERT_TRUE(probe);
        EXPECT_FALSE(*probe);
    }
    EXPECT_TRUE(
        aws->probe_by_id(Kind::box_ready, fmt::format("ready@127.0.0.1:+{}", listener.port()))
            .value_or(std::nullopt));

    // A tenant is its instance while that runs or is stopped, and no tenant once it is ended.
    const auto instance = peers->run_instance();
    ASSERT_TRUE(instance.starts_with("i-")) << peers->log();
    const auto running = aws->probe_by_id(Kind::tenant, instance);
    ASSERT_TRUE(running) << running.error().text();
    ASSERT_TRUE(*running);
    EXPECT_EQ(**running, found(Kind::tenant, instance, {}));
    const auto ended = peers->boto3(fmt::format(
        "import boto3\nboto3.client('ec2').terminate_instances(InstanceIds=['{}'])\n", instance));
    ASSERT_EQ(ended.status, 0) << ended.err;
    const auto terminated = aws->probe_by_id(Kind::tenant, instance);
    ASSERT_TRUE(terminated) << terminated.error().text();
    EXPECT_FALSE(*terminated);
    // A token that names no tenant is answered without looking anywhere.
    EXPECT_EQ(aws->probe_by_token(Kind::tenant, "zizizoz-1a2b3c-box").value_or(Found{}),
              std::nullopt);
}

} // namespace
} // namespace dizazuzaviru::apply::live_aws
