// The AWS provider against moto on resources that already stand: probes by token, id and tag,
// the installation listing, adoption and release, the service quotas' usage counts, and the
// delete of every kind with what "already gone" means for each.

#include "live_aws/live_aws.hpp"
#include "live_aws/moto_suite.hpp"
#include "provider/quota.hpp"
#include "support/aws_harness.hpp"
#include "support/box_port.hpp"
#include "support/peers.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::live_aws::standing_against_moto_test {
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

// Fixture for the tests below. The standing resources are made with boto3, a client apart from the
// provider, and then read, tagged or deleted through `aws`, so what the provider answers is
// checked against objects it did not make itself. `peers` gives a second view of the same moto.
class AwsStandingAgainstMoto : public MotoSuite {
protected:
    // No test below makes its resources under this name. Each picks an install name of its own and
    // passes it on, so a count or a listing by tag takes in that test's resources only.
    void SetUp() override { connect("zizizoz-stand01"); }

    // The script goes through fmt, so each literal brace in it has to be doubled: `{{"Key": ...}}`
    // reaches Python as `{"Key": ...}`. A single brace added there would be read as a format field
    // and make the call throw. The scripts written inline in the tests are not formatted and keep
    // single braces.
    json standing(const std::string& install) const {
        return boto3_json(fmt::format(fmt::runtime(standing_script), fmt::arg("install", install),
                                      fmt::arg("image", testkit::newest_ubuntu_image_id)));
    }

    // The script's keys are the kinds' own texts, so Kind::data_volume reads "data-volume". A key
    // that is not there gives an empty string instead of an exception, so a caller has to check
    // the ids before it relies on them.
    static std::string id_of(const json& ids, Kind kind) {
        return ids.value(std::string(resources::to_text(kind)), std::string());
    }
};

// Runs the probes by token, by id and by tag over each standing kind, then the ids that need more
// than one lookup or that name nothing, and last the kinds that tokens and tags cannot find.
TEST_F(AwsStandingAgainstMoto, EveryKindIsFoundByItsTokenItsIdAndItsStepTag) {
    const auto ids = standing("zizizoz-probe1");
    // Without this stop a failed script would show up later as a row of empty ids; here the test
    // ends with the JSON that came back.
    ASSERT_TRUE(ids.contains("instance")) << ids.dump();
    for (const Kind kind : standing_kinds) {
        const auto text = std::string(resources::to_text(kind));
        SCOPED_TRACE(text);
        const auto want = id_of(ids, kind);
        ASSERT_FALSE(want.empty());

        // A probe answers on two levels: the outer value is false when the call failed, the inner
        // one is empty when the call went well but found nothing. Both are asserted before the
        // find is read, since reading an empty one is undefined.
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

        // Exactly one hit is wanted although two volumes stand: the root volume took its tags from
        // the run request, so its step is "instance-step", while the data volume's is
        // "data-volume-step". The instance probe in turn must not return that root volume.
        const auto by_tag = aws->probe_by_tag(kind, "dizazuzaviru:resource", text + "-step");
        ASSERT_TRUE(by_tag) << by_tag.error().text();
        ASSERT_EQ(by_tag->size(), 1u);
        EXPECT_EQ(by_tag->front().id, want);

        // A token nobody used is a normal answer, a successful call with an empty find. An error
        // here would leave a caller unable to tell "not made yet" from "could not look".
        const auto unknown = aws->probe_by_token(kind, "tok-never-made");
        ASSERT_TRUE(unknown) << unknown.error().text();
        EXPECT_FALSE(*unknown);
    }

    // The composite ids: an attachment and an association are found for their own instance only.
    const auto volume = id_of(ids, Kind::data_volume);
    const auto instance = id_of(ids, Kind::instance);
    const auto allocation = id_of(ids, Kind::elastic_ip);
    // One probe by id and whether it should find something. The call itself has to succeed in both
    // cases.
    struct Case {
        Kind kind;
        std::string id;
        bool found;
    };
    // A composite id is "<resource>@<instance>", and both halves must match what stands: the
    // script attached the volume and associated the address with this one instance. A volume id
    // without "@", an instance id of the wrong form and a bucket copy are answered as not found,
    // not as errors.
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
        // The find is read only where one is expected. Its id must be the one asked for, so a
        // composite id comes back whole and not cut down to the volume or the allocation.
        if (c.found) {
            EXPECT_EQ((*probe)->id, c.id);
        }
    }
    // Kinds without a cloud object of their own are never looked for by token or tag.
    for (const Kind kind : {Kind::volume_attachment, Kind::box_ready, Kind::tenant_vm}) {
        // The fallback is a filled find, so a failed call compares unequal to nullopt just as a
        // hit does; only a successful empty answer passes. "tok-instance" is a token that does
        // stand, on the instance and its root volume, so a lookup that ignored the kind would have
        // something to return.
        EXPECT_EQ(aws->probe_by_token(kind, "tok-instance").value_or(Found{}), std::nullopt);
    }
    // The same trick for a list: an error becomes a list of one and fails the comparison. The tag
    // asked for is carried by the standing resources, so the empty answer comes from the kind and
    // not from a tag without a match.
    EXPECT_EQ(aws->probe_by_tag(Kind::tenant, "dizazuzaviru:install", "zizizoz-probe1")
                  .value_or(std::vector<Found>{Found{}}),
              std::vector<Found>{});
}

// Compares the provider's listing of one installation with the ids the script printed, and sets it
// beside the harness's count, which does see the root volume.
TEST_F(AwsStandingAgainstMoto, TheListingHoldsEachKindOnceAndNeverTheRootVolume) {
    const auto ids = standing("zizizoz-list01");
    ASSERT_TRUE(ids.contains("root")) << ids.dump();
    const auto listed = aws->list_by_tag("zizizoz-list01");
    ASSERT_TRUE(listed) << listed.error().text();
    // Kept as a list of pairs in the order received, not as a map or a set, so that the comparison
    // below also catches a duplicate, an extra entry or a changed order.
    std::vector<std::pair<Kind, std::string>> got;
    for (const auto& one : *listed) {
        got.emplace_back(one.kind, one.id);
    }
    std::vector<std::pair<Kind, std::string>> want;
    for (const Kind kind : standing_kinds) {
        // The order is that of standing_kinds, which is not the order the script creates things
        // in: the bucket comes second here, but is made after the instance, the volumes and the
        // endpoint.
        want.emplace_back(kind, id_of(ids, kind));
    }
    EXPECT_EQ(got, want);
    // The root volume carries the installation's tag, which the harness's own count sees; the
    // listing leaves it out, so teardown never takes it for a data volume no record claims.
    const auto counted = peers->count_tagged("zizizoz-list01");
    // Two volumes: the 10 GiB data volume and the instance's root volume, which got the install
    // tag through the run request. This proves that the root volume was there to be listed, so its
    // absence above is a choice of the listing.
    EXPECT_EQ(counted.value("data-volume", 0), 2) << counted.dump();
    // Asked by id, the root volume is still what it is.
    const auto root = aws->probe_by_id(Kind::data_volume, ids["root"].get<std::string>());
    ASSERT_TRUE(root) << root.error().text();
    // Leaving the root volume out belongs to the listing alone; a probe by id has to go on finding
    // it.
    EXPECT_TRUE(*root);
}

// Covers two kinds whose presence depends on a state at the moment of asking: an open port for
// readiness, and an instance that has not been ended for a tenant.
TEST_F(AwsStandingAgainstMoto, ReadinessAndTenantProbesLookAtWhatRunsNow) {
    const testkit::HeldPort listener(true);
    ASSERT_GT(listener.number(), 0);
    const auto open = fmt::format("ready@127.0.0.1:{}", listener.number());
    const auto ready = aws->probe_by_id(Kind::box_ready, open);
    ASSERT_TRUE(ready);
    ASSERT_TRUE(*ready);
    // The find repeats the whole id it was asked for and has no tags, as a port has nowhere to
    // keep them.
    EXPECT_EQ(**ready, found(Kind::box_ready, open, {}));
    int closed_port = 0;
    {
        // The inner scope ends the holder before the probes run, which leaves a valid port number
        // that nobody listens on any more.
        const testkit::HeldPort gone(true);
        closed_port = gone.number();
    }
    // Besides the closed port, these ids are malformed: no digits, 70000 (above the highest port,
    // 65535), a sign alone, no port at all, and no "ready@" in front. The last one uses the
    // listening port, so only the missing prefix can make it fail. All are answered as not ready,
    // without an error.
    for (const auto& id :
         {fmt::format("ready@127.0.0.1:{}", closed_port), std::string("ready@127.0.0.1:"),
          std::string("ready@127.0.0.1:70000"), std::string("ready@127.0.0.1:+"),
          std::string("ready@127.0.0.1"), fmt::format("127.0.0.1:{}", listener.number())}) {
        SCOPED_TRACE(id);
        const auto probe = aws->probe_by_id(Kind::box_ready, id);
        ASSERT_TRUE(probe);
        EXPECT_FALSE(*probe);
    }
    // A plus sign followed by digits is accepted and reaches the listener, unlike the lone sign
    // above. An error would turn into an empty find here and fail the check.
    EXPECT_TRUE(
        aws->probe_by_id(Kind::box_ready, fmt::format("ready@127.0.0.1:+{}", listener.number()))
            .value_or(std::nullopt));

    // A tenant is its instance while that runs or is stopped, and no tenant once it is ended.
    const auto instance = peers->run_instance();
    ASSERT_TRUE(instance.starts_with("i-")) << peers->log();
    const auto running = aws->probe_by_id(Kind::tenant, instance);
    ASSERT_TRUE(running) << running.error().text();
    ASSERT_TRUE(*running);
    // The same EC2 instance id is asked for under the tenant kind, and the find has to carry that
    // kind.
    EXPECT_EQ(**running, found(Kind::tenant, instance, {}));
    const auto ended = peers->boto3(fmt::format(
        "import boto3\nboto3.client('ec2').terminate_instances(InstanceIds=['{}'])\n", instance));
    ASSERT_EQ(ended.status, 0) << ended.err;
    // EC2 goes on describing a terminated instance for a while, so the probe has to judge by its
    // state; finding the id is not enough.
    const auto terminated = aws->probe_by_id(Kind::tenant, instance);
    ASSERT_TRUE(terminated) << terminated.error().text();
    EXPECT_FALSE(*terminated);
    // A token that names no tenant is answered without looking anywhere.
    EXPECT_EQ(aws->probe_by_token(Kind::tenant, "zizizoz-1a2b3c-box").value_or(Found{}),
              std::nullopt);
}

// Follows adoption and release through one sequence, and the order matters: the networks are
// adopted, then released, and only then used again to show what happens when another installation
// holds the tags.
TEST_F(AwsStandingAgainstMoto, AdoptionAddsTheInstallationsTagsBesideTheResourcesOwn) {
    const auto made = boto3_json(R"(import boto3, json
ec2 = boto3.client("ec2")
s3 = boto3.client("s3")
s3.create_bucket(Bucket="zizizoz-adopt1-data")
s3.put_bucket_tagging(Bucket="zizizoz-adopt1-data", Tagging={"TagSet": [
    {"Key": "team", "Value": "data"}, {"Key": "cost-centre", "Value": "42"},
    {"Key": "dizazuzaviru:install", "Value": "someone-else"}]})
iam = boto3.client("iam")
iam.create_role(RoleName="zizizoz-adopt1-box", Path="/dizazuzaviru/", AssumeRolePolicyDocument="{}")
iam.create_instance_profile(InstanceProfileName="zizizoz-adopt1-box", Path="/dizazuzaviru/")
vpc = ec2.describe_vpcs(Filters=[{"Name": "is-default", "Values": ["true"]}])["Vpcs"][0]["VpcId"]
subnet = ec2.describe_subnets(Filters=[{"Name": "default-for-az", "Values": ["true"]},
                                       {"Name": "availability-zone", "Values": ["us-east-1b"]}])
table = ec2.describe_route_tables(Filters=[{"Name": "vpc-id", "Values": [vpc]},
                                           {"Name": "association.main", "Values": ["true"]}])
endpoint = ec2.create_vpc_endpoint(VpcId=vpc, ServiceName="com.amazonaws.us-east-1.s3",
    VpcEndpointType="Gateway", RouteTableIds=[table["RouteTables"][0]["RouteTableId"]],
    TagSpecifications=[{"ResourceType": "vpc-endpoint", "Tags": [{"Key": "owner", "Value": "ops"}]}])
print(json.dumps({"vpc": vpc, "subnet": subnet["Subnets"][0]["SubnetId"],
                  "endpoint": endpoint["VpcEndpoint"]["VpcEndpointId"]}))
)");
    // The endpoint's id is read below, so the test ends here with the returned JSON if the script
    // did not give one.
    ASSERT_TRUE(made.contains("endpoint")) << made.dump();
    const resources::Tags tags = {{"dizazuzaviru:install", "zizizoz-adopt1"},
                                  {"dizazuzaviru:resource", "adopted"},
                                  {"dizazuzaviru:token", "tok-adopted"}};
    const auto vpc = made["vpc"].get<std::string>();
    const auto subnet = made["subnet"].get<std::string>();
    const auto endpoint = made["endpoint"].get<std::string>();
    // `id` is what adopt is asked for and `adopted_id` what it must answer with. They differ where
    // the request is an alias: "default" becomes the default VPC's real id, and
    // "default:us-east-1b" the id of that zone's default subnet.
    struct Case {
        Kind kind;
        std::string id;
        std::string adopted_id;
    };
    const Case cases[] = {
        {Kind::bucket, "zizizoz-adopt1-data", "zizizoz-adopt1-data"},
        {Kind::iam_role, "zizizoz-adopt1-box", "zizizoz-adopt1-box"},
        {Kind::instance_profile, "zizizoz-adopt1-box", "zizizoz-adopt1-box"},
        {Kind::s3_endpoint, endpoint, endpoint},
        {Kind::vpc, "default", vpc},
        {Kind::subnet, "default:us-east-1b", subnet},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(resources::to_text(c.kind));
        const auto adopted = aws->adopt(c.kind, c.id, tags);
        ASSERT_TRUE(adopted) << adopted.error().text();
        ASSERT_TRUE(*adopted);
        // The answer is compared with a find that holds just the tags handed in. The tags a
        // resource had before are checked by the separate probes below.
        EXPECT_EQ(**adopted, found(c.kind, c.adopted_id, tags));
    }
    const auto bucket = aws->probe_by_id(Kind::bucket, "zizizoz-adopt1-data");
    ASSERT_TRUE(bucket && *bucket);
    // S3 replaces a bucket's whole tag set on a write, so adoption has to send the old tags along
    // with its own or "team" and "cost-centre" would be lost. The bucket's earlier install value,
    // "someone-else", is overwritten; a network or a hosted zone is treated differently, as shown
    // further down.
    EXPECT_EQ((*bucket)->tags, (resources::Tags{{"cost-centre", "42"},
                                                {"dizazuzaviru:install", "zizizoz-adopt1"},
                                                {"dizazuzaviru:resource", "adopted"},
                                                {"dizazuzaviru:token", "tok-adopted"},
                                                {"team", "data"}}));
    const auto tagged_endpoint = aws->probe_by_id(Kind::s3_endpoint, endpoint);
    ASSERT_TRUE(tagged_endpoint && *tagged_endpoint);
    EXPECT_EQ((*tagged_endpoint)->tags.at("owner"), "ops");
    EXPECT_EQ((*tagged_endpoint)->tags.at("dizazuzaviru:install"), "zizizoz-adopt1");
    const auto network = aws->probe_by_id(Kind::vpc, vpc);
    ASSERT_TRUE(network && *network);
    EXPECT_EQ((*network)->tags.at("dizazuzaviru:token"), "tok-adopted");

    // What does not stand is not adopted and nothing is written.
    for (const auto& [kind, id] :
         std::vector<std::pair<Kind, std::string>>{{Kind::bucket, "zizizoz-adopt1-none"},
                                                   {Kind::iam_role, "zizizoz-adopt1-none"},
                                                   {Kind::instance_profile, "zizizoz-adopt1-none"},
                                                   {Kind::s3_endpoint, "vpce-0123456789abcdef0"},
                                                   {Kind::vpc, "vpc-0123456789abcdef0"},
                                                   {Kind::subnet, "default:us-east-9z"}}) {
        SCOPED_TRACE(id);
        // Something missing is a successful call with an empty find, so the caller can tell it
        // from a failed one.
        const auto none = aws->adopt(kind, id, tags);
        ASSERT_TRUE(none) << none.error().text();
        EXPECT_FALSE(*none);
    }
    for (const Kind kind : {Kind::instance, Kind::data_volume, Kind::security_group}) {
        // Here the outer value is the false one: a kind that cannot be adopted is an error, unlike
        // a resource that is not there.
        const auto refused = aws->adopt(kind, "x", tags);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(),
                  provider::call_error("adopt", kind,
                                       "not a resource a restore plan adopts (the bucket, the "
                                       "role, the profile, the endpoint)"));
    }

    // Release takes the tags off the networks only; the bucket keeps them.
    ASSERT_TRUE(aws->release(Kind::vpc, "default", tags));
    // The VPC was released by its alias and the subnet is released by its real id; release has to
    // take both forms.
    ASSERT_TRUE(aws->release(Kind::subnet, subnet, tags));
    ASSERT_TRUE(aws->release(Kind::bucket, "zizizoz-adopt1-data", tags));
    // Releasing a network that does not stand succeeds, so a release can be repeated or come too
    // late without stopping its caller.
    ASSERT_TRUE(aws->release(Kind::vpc, "vpc-0123456789abcdef0", tags));
    const auto released = aws->probe_by_id(Kind::vpc, vpc);
    ASSERT_TRUE(released && *released);
    EXPECT_FALSE((*released)->tags.contains("dizazuzaviru:install"));
    const auto released_subnet = aws->probe_by_id(Kind::subnet, subnet);
    ASSERT_TRUE(released_subnet && *released_subnet);
    // The subnet carried no tags before its adoption, so an exact release leaves it with none.
    EXPECT_TRUE((*released_subnet)->tags.empty());
    const auto kept = aws->probe_by_id(Kind::bucket, "zizizoz-adopt1-data");
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ((*kept)->tags.at("dizazuzaviru:install"), "zizizoz-adopt1");

    // A network or a zone that carries another installation's tags (of the same step, so one of
    // them has this installation's value too) keeps every one of them: its adoption is found
    // with them and writes nothing, and neither a release under this installation's tags nor one
    // under this install id with another token (another store's) takes any off. Its own
    // release does.
    const auto zone = boto3_json(R"(r53 = boto3.client("route53")
z = r53.create_hosted_zone(Name="adopt.example.com", CallerReference="adopt-zone")
print(json.dumps(z["HostedZone"]["Id"].split("/")[-1]))
)");
    ASSERT_TRUE(zone.is_string()) << zone;
    // These tags have the same step value, "adopted", as this installation's, while install and
    // token differ. A release that took off each tag with a matching value would strip the step
    // tag from the other installation.
    const auto theirs = resources::tags("zizizoz-other", "adopted", "tok-theirs");
    auto another_store = tags;
    another_store["dizazuzaviru:token"] = "tok-another-store";
    const Case shared_cases[] = {{Kind::vpc, "default", vpc},
                                 {Kind::hosted_zone, "name:adopt.example.com", zone}};
    for (const auto& c : shared_cases) {
        SCOPED_TRACE(resources::to_text(c.kind));
        // The other installation adopts first. That works for the VPC only because it was released
        // above and carries no tags at this point.
        ASSERT_TRUE(aws->adopt(c.kind, c.id, theirs));
        const auto shared = aws->adopt(c.kind, c.id, tags);
        ASSERT_TRUE(shared) << shared.error().text();
        ASSERT_TRUE(*shared);
        // The call succeeds but hands back the holder's tags and not the ones asked for, which is
        // how a caller can see that the resource is shared.
        EXPECT_EQ(**shared, found(c.kind, c.adopted_id, theirs));
        for (const auto& mine : {tags, another_store}) {
            ASSERT_TRUE(aws->release(c.kind, c.id, mine));
            const auto still = aws->probe_by_id(c.kind, c.adopted_id);
            ASSERT_TRUE(still && *still);
            // The whole set is compared, so this catches both a tag the second adoption wrote and
            // a tag the release took off.
            EXPECT_EQ((*still)->tags, theirs);
        }
        ASSERT_TRUE(aws->release(c.kind, c.id, theirs));
        // Probed by the alias this time, "default" or "name:adopt.example.com"; the find must
        // still carry the real id.
        const auto bare = aws->probe_by_id(c.kind, c.id);
        ASSERT_TRUE(bare && *bare);
        EXPECT_EQ(**bare, found(c.kind, c.adopted_id, {}));
    }
}

// Reads the quotas before and after a script adds known resources and checks the difference, so
// whatever stood in the account beforehand does not disturb the result.
TEST_F(AwsStandingAgainstMoto, QuotaReadingsCountWhatStandsInTheQuotasUnit) {
    // A failed read, or a code missing from the table, is recorded as a test failure and an empty
    // reading is returned. The ASSERT macros cannot be used here, since they return without a
    // value.
    const auto reading = [&](std::string_view code) {
        for (const auto& row : quota::quota_table()) {
            if (row.code == code) {
                auto read = aws->quota(row, "us-east-1");
                EXPECT_TRUE(read) << read.error().text();
                return read.value_or(provider::QuotaReading{});
            }
        }
        ADD_FAILURE() << code;
        return provider::QuotaReading{};
    };
    // Called on the spot, as the usage has to be read before the script below makes anything.
    const auto before = [&] {
        std::map<std::string, double> out;
        for (const auto& row : quota::quota_table()) {
            out[row.code] = reading(row.code).in_use;
        }
        return out;
    }();
    // Sets a value that the reading of the addresses has to bring back further down as its applied
    // limit.
    peers->set_default_quota("ec2", "L-0263D0A3", 2);
    const auto made = boto3_json(R"(import boto3, json
ec2 = boto3.client("ec2")
for kind in ("m5.large", "g5.xlarge", "t3.micro"):
    ec2.run_instances(ImageId=")" + std::string(testkit::newest_ubuntu_image_id)
                                 +
                                 R"(", MinCount=1, MaxCount=1, InstanceType=kind)
for size in (512, 512, 512):
    ec2.create_volume(AvailabilityZone="us-east-1a", Size=size, VolumeType="gp3")
ec2.create_volume(AvailabilityZone="us-east-1a", Size=100, VolumeType="gp2")
ec2.allocate_address(Domain="vpc")
boto3.client("s3").create_bucket(Bucket="zizizoz-quota1-data")
boto3.client("route53").create_hosted_zone(Name="quota1.example.com", CallerReference="q1")
print("{}")
)");
    // Each instance brings its 8 GiB gp2 root volume, which the gp3 count leaves out.
    const struct {
        std::string_view code;
        // The rise in `in_use`, in the quota's own unit. For the volumes that is 3 x 512 = 1536
        // GiB, or 1.5 TiB. Had the 100 GiB gp2 volume and the three root volumes of 8 GiB been
        // counted too, it would be 1660 GiB, about 1.62. The g5.xlarge would likewise add its 4
        // vCPUs to the first row and make it 8.
        double added;
    } cases[] = {
        {"L-1216C47A", 4.0}, // m5.large and t3.micro, 2 each; the g5 is not a standard family
        {"L-0263D0A3", 1.0}, // the address
        {"L-FF06D527", 0.0}, // never counted
        {"L-4EA4796A", 1.0}, // the zone
        {"L-7A658B76", 1.5}, // three 512 GiB gp3 volumes, in TiB
        {"L-DC2B2D3D", 1.0}, // the bucket
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const auto now = reading(c.code);
        // The table's codes are the keys of `before`, so `at` throws for a code the table does not
        // hold instead of quietly comparing with zero.
        EXPECT_DOUBLE_EQ(now.in_use - before.at(std::string(c.code)), c.added);
        EXPECT_FALSE(now.name.empty());
    }
    const auto addresses = reading("L-0263D0A3");
    EXPECT_EQ(addresses.applied, 2.0);
    EXPECT_EQ(addresses.name, "EC2-VPC Elastic IPs");
    EXPECT_EQ(reading("L-4EA4796A").applied, 500.0);

    // A code with no usage count of its own is refused after its value was read.
    const quota::QuotaSpec other{"vpc", "L-F678F1CE", "VPCs per Region", "VPCs", Kind::vpc};
    // This spec is built by hand and is not in the quota table, so it gets past the `reading`
    // helper and puts the question to the provider directly.
    const auto unknown = aws->quota(other, "us-east-1");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text(), "provider unavailable: no in-use read for quota L-F678F1CE");
}

// Deletes one whole installation in teardown order, twice, after first trying a volume that is
// still in use.
TEST_F(AwsStandingAgainstMoto, EveryKindIsDeletedAndADeletedOneIsGoneTheSecondTime) {
    const auto ids = standing("zizizoz-gone01");
    ASSERT_TRUE(ids.contains("instance")) << ids.dump();
    // A versioned bucket with versions and delete markers under several keys.
    const auto filled = peers->boto3(R"(import boto3
s3 = boto3.client("s3")
s3.put_bucket_versioning(Bucket="zizizoz-gone01-data", VersioningConfiguration={"Status": "Enabled"})
for key in ("a", "b/c", "d e&f"):
    for n in range(3):
        s3.put_object(Bucket="zizizoz-gone01-data", Key=key, Body=str(n).encode())
    s3.delete_object(Bucket="zizizoz-gone01-data", Key=key)
)");
    // Each of the three keys now has three versions and one delete marker, twelve entries in all.
    // S3 refuses to delete a bucket that still holds any of them, so the delete has to remove them
    // by version first. The key "d e&f" has a space and an ampersand, which must survive the
    // encoding of the requests.
    ASSERT_EQ(filled.status, 0) << filled.err;

    const auto volume = id_of(ids, Kind::data_volume);
    const auto instance = id_of(ids, Kind::instance);
    const auto allocation = id_of(ids, Kind::elastic_ip);
    // A volume still attached is in use: sixty attempts five seconds apart, then the wait ends
    // as unavailable and nothing is deleted.
    const auto busy = aws->delete_resource(Kind::data_volume, volume);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().text(), "provider unavailable: still not settled after 300 s");
    // Sixty attempts have fifty-nine gaps between them, and there is no wait after the last one.
    // The message above still says 300 s, which is sixty times five.
    EXPECT_EQ(clock.sleeps().size(), 59u);

    // A teardown's order: last record first.
    const std::vector<std::pair<Kind, std::string>> order = {
        {Kind::snapshot_policy, id_of(ids, Kind::snapshot_policy)},
        {Kind::snapshot, id_of(ids, Kind::snapshot)},
        {Kind::address_association, allocation + "@" + instance},
        {Kind::elastic_ip, allocation},
        {Kind::volume_attachment, volume + "@" + instance},
        {Kind::data_volume, volume},
        {Kind::instance, instance},
        {Kind::s3_endpoint, id_of(ids, Kind::s3_endpoint)},
        {Kind::instance_profile, id_of(ids, Kind::instance_profile)},
        {Kind::iam_role, id_of(ids, Kind::iam_role)},
        {Kind::bucket, id_of(ids, Kind::bucket)},
        {Kind::security_group, id_of(ids, Kind::security_group)},
        {Kind::box_ready, "ready@127.0.0.1:5432"},
        {Kind::post_install, "post"},
        {Kind::bucket_copy, "copy"},
    };
    // The first pass deletes, and the second asks for the same ids again and must succeed as well,
    // so an interrupted teardown can be run again. Within a pass the order counts: the attachment
    // goes before its volume, which would otherwise wait as above, and the profile before its
    // role, which IAM keeps while a profile holds it. The last three kinds have no cloud object to
    // delete.
    for (int pass = 1; pass <= 2; ++pass) {
        for (const auto& [kind, id] : order) {
            SCOPED_TRACE(fmt::format("pass {} {} {}", pass, resources::to_text(kind), id));
            const auto deleted = aws->delete_resource(kind, id);
            EXPECT_TRUE(deleted) << deleted.error().text();
        }
    }
    const auto counted = peers->count_tagged("zizizoz-gone01");
    // The total also takes in the root volume, which the order never names; it has to go together
    // with its instance.
    EXPECT_EQ(counted, json::parse(R"({"total":0})"));
    const auto listed = aws->list_by_tag("zizizoz-gone01");
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_TRUE(listed->empty()) << (listed->empty() ? "" : listed->front().id);

    // The networks are only ever released, and the other cloud's kinds are not AWS's.
    for (const Kind kind : {Kind::vpc, Kind::subnet}) {
        // The alias that release accepts is refused here, so a mistaken delete cannot reach the
        // default network through it.
        const auto refused = aws->delete_resource(kind, "default");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(),
                  provider::call_error("delete", kind,
                                       "the (c) network is adopted standing and RELEASED, never "
                                       "deleted"));
    }
    const auto azure = aws->delete_resource(Kind::virtual_machine, "vm");
    ASSERT_FALSE(azure);
    // The text names the call and the kind, as for other refused calls; the "provider unavailable"
    // form seen above is for a wait that ran out.
    EXPECT_EQ(azure.error().text(), "delete virtual-machine: not an AWS resource");
}

} // namespace
} // namespace dizazuzaviru::apply::live_aws::standing_against_moto_test
