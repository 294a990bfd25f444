// The create branches of the AWS provider against the patched moto and the DLM fake: what each
// branch leaves standing, read back with boto3, and what a repeated create of the same step does.

#include "live_aws/live_aws.hpp"
#include "live_aws/moto_suite.hpp"
#include "provider/standing.hpp"
#include "resources/steps.hpp"
#include "resources/tags.hpp"
#include "support/aws_harness.hpp"
#include "support/peers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::live_aws::create_against_moto_test {
namespace {

using nlohmann::json;
using resources::Kind;

// A box that answers (or not) on every address it is asked about.
class FakeTcp final : public Tcp {
public:
    // What every connect answers. The provider holds the same object, so a test can switch it
    // after the provider was built and the next readiness attempt sees the change.
    bool answers = false;
    // Counts attempts over the object's whole life. A test that measures one create sets it back
    // to 0 first.
    int connects = 0;
    std::optional<std::vector<SocketAddress>> resolve(std::string_view host,
                                                      std::uint16_t port) override {
        // Echoes the host as the one address it resolves to. With a single address, one pass of
        // attempts is exactly one connect, which the readiness test counts on.
        return std::vector<SocketAddress>{{2, std::string(host), port}};
    }
    // The timeout is ignored and the answer comes at once, so a box that does not answer costs the
    // test no waiting.
    bool connect(const SocketAddress&, clock::Duration) override {
        ++connects;
        return answers;
    }
};

// Drives the provider directly, with hand-written parameters and tokens, so that each test decides
// which step, token and standing resource meet. Results are read back through boto3 rather than
// through the provider, which keeps a mistake in the provider's own reading from hiding one in its
// writing.
class CreateAgainstMoto : public MotoSuite {
protected:
    // Shared with the provider through the options in SetUp. Replacing the pointer in a test would
    // leave the provider on the old object; change its fields instead.
    std::shared_ptr<FakeTcp> tcp = std::make_shared<FakeTcp>();

    // The install id given here has to equal the install tag in `tags_of`. If the two drift apart,
    // a repeated create would meet its own resources as those of another installation.
    void SetUp() override { connect("zizizoz-create1", Options{.tcp = tcp}); }

    // The three tags are judged together: a matching token without the matching install and step
    // tags does not make a resource the step's own.
    static resources::Tags tags_of(const std::string& step, const std::string& token) {
        return {{std::string(resources::install_tag), "zizizoz-create1"},
                {std::string(resources::resource_tag), step},
                {std::string(resources::token_tag), token}};
    }

    // The step carries only its id and kind; everything else travels in the parameters. Calling
    // this twice with the same step id and token plays a re-run of one step, while another token
    // plays a different store of the same install id. The result is the resource's id or the
    // error.
    Result<std::string> create(Kind kind, const std::string& step, const json& params,
                               const std::string& token) {
        resources::Step made;
        made.id = step;
        made.kind = kind;
        return aws->create(made, params, token, tags_of(step, token));
    }
};

TEST_F(CreateAgainstMoto, SecurityGroupAndTheGatewayEndpointOnTheMainRouteTable) {
    // The empty `vpc_id` is expected to mean the default VPC. The second rule names both a source
    // group and a CIDR on purpose, to show which of them wins.
    const json group_params = {
        {"name", "zizizoz-box"},
        {"description", "the box"},
        {"vpc_id", ""},
        {"ingress",
         json::array(
             {{{"port", 5432}, {"protocol", "tcp"}, {"cidr", "0.0.0.0/0"}, {"name", "postgres"}},
              {{"port", 7000},
               {"protocol", "tcp"},
               {"source_group", "self"},
               {"cidr", "10.0.0.0/8"},
               {"name", "peers"}}})}};
    const auto group = create(Kind::security_group, "box-sg", group_params, "tok-sg-0123abcd");
    ASSERT_TRUE(group) << group.error().text();

    // No `vpc_id` at all here, where the group passed an empty one: both have to end in the
    // default VPC.
    const auto endpoint = create(Kind::s3_endpoint, "s3-endpoint",
                                 {{"service_name", "com.amazonaws.us-east-1.s3"}}, "tok-s3e-1");
    ASSERT_TRUE(endpoint) << endpoint.error().text();

    // The script goes through fmt, so each literal Python brace is doubled. The rules are sorted
    // by port, which makes the comparison independent of the order the service lists them in.
    const auto seen = boto3_json(fmt::format(R"(ec2 = boto3.client("ec2")
g = ec2.describe_security_groups(GroupIds=["{}"])["SecurityGroups"][0]
vpc = ec2.describe_vpcs(Filters=[{{"Name": "is-default", "Values": ["true"]}}])["Vpcs"][0]["VpcId"]
main = ec2.describe_route_tables(Filters=[{{"Name": "vpc-id", "Values": [vpc]}},
    {{"Name": "association.main", "Values": ["true"]}}])["RouteTables"][0]["RouteTableId"]
e = ec2.describe_vpc_endpoints(VpcEndpointIds=["{}"])["VpcEndpoints"][0]
print(json.dumps({{"name": g["GroupName"], "vpc": g["VpcId"], "default_vpc": vpc,
  "tags": {{t["Key"]: t["Value"] for t in g.get("Tags", [])}},
  "rules": sorted([[p["FromPort"], [r["CidrIp"] for r in p.get("IpRanges", [])],
                    [u["GroupId"] for u in p.get("UserIdGroupPairs", [])]]
                   for p in g["IpPermissions"]]),
  "main": main, "endpoint_tables": e["RouteTableIds"], "endpoint_type": e["VpcEndpointType"],
  "endpoint_vpc": e["VpcId"]}}))
)",
                                             *group, *endpoint));
    // The group's name is the planned name plus the ending of the token: "zizizoz-box" with
    // "tok-sg-0123abcd" gives "zizizoz-box-0123abcd". The same token therefore always leads to the
    // same name, which is what makes the repeated create below collide.
    EXPECT_EQ(seen["name"], "zizizoz-box-0123abcd");
    EXPECT_EQ(seen["vpc"], seen["default_vpc"]);
    EXPECT_EQ(seen["tags"]["dizazuzaviru:token"], "tok-sg-0123abcd");
    // The rule naming "self" admits the new group and no address range.
    EXPECT_EQ(seen["rules"], json::parse(fmt::format(R"([[5432, ["0.0.0.0/0"], []],
                                                          [7000, [], ["{}"]]])",
                                                     *group)));
    // Compared as a whole array, so an endpoint attached to a further route table would fail as
    // well.
    EXPECT_EQ(seen["endpoint_tables"], json::array({seen["main"]}));
    EXPECT_EQ(seen["endpoint_type"], "Gateway");
    EXPECT_EQ(seen["endpoint_vpc"], seen["default_vpc"]);

    // A second group of the same step asks for the same name and is refused.
    const auto again = create(Kind::security_group, "box-sg", group_params, "tok-sg-0123abcd");
    ASSERT_FALSE(again);
    // Only the beginning is pinned, the API action and the kind; the rest is the service's own
    // wording.
    EXPECT_TRUE(again.error().text().starts_with("CreateSecurityGroup security-group: "))
        << again.error().text();

    // The plan-time reading finds the endpoint on the main route table; another service finds
    // nothing.
    const auto reading = aws->s3_gateway_on_route_table(std::nullopt, "com.amazonaws.us-east-1.s3");
    ASSERT_TRUE(reading) << reading.error().text();
    // Two layers: the result tells whether the calls succeeded, the optional inside it whether an
    // endpoint was found. That is why the fields below are reached through a double dereference.
    ASSERT_TRUE(*reading);
    EXPECT_EQ((**reading)["id"], *endpoint);
    EXPECT_EQ((**reading)["owner"], "zizizoz-create1");
    EXPECT_EQ((**reading)["route_table"], seen["main"]);
    EXPECT_EQ((**reading)["vpc_id"], seen["default_vpc"]);
    const auto other = aws->s3_gateway_on_route_table(std::string(""), "com.amazonaws.x.s3");
    // Finding no endpoint is a successful reading without a value, not an error, so both layers
    // are checked separately.
    ASSERT_TRUE(other) << other.error().text();
    EXPECT_FALSE(*other);

    // A VPC the account does not have lists no main route table: nothing is made.
    const auto missing = create(
        Kind::s3_endpoint, "s3-endpoint",
        {{"vpc_id", "vpc-0000000000000dead"}, {"service_name", "com.amazonaws.us-east-1.s3"}},
        "tok-s3e-2");
    // The create stops at the route table look-up, before an endpoint is asked for, and the error
    // names that look-up as its action.
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "DescribeRouteTables s3-endpoint: VPC "
                                      "vpc-0000000000000dead has no main route table");
}

// Everything is read back after two creates of the same step, so the assertions cover the repeated
// configuration as well as the first one.
TEST_F(CreateAgainstMoto, BucketWithItsLifecycleEncryptionAccessBlockAndMetrics) {
    // The token of this step is simply the bucket's name. The number of days and the metrics id
    // are chosen here so that they can be recognised in what is read back.
    const json params = {{"name", "zizizoz-create1-data"},
                         {"versioning", true},
                         {"noncurrent_days", 30},
                         {"request_metrics_id", "EntireBucket"}};
    const auto made = create(Kind::bucket, "bucket", params, "zizizoz-create1-data");
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ(*made, "zizizoz-create1-data");
    // A second create of the step finds the bucket this account's and configures it again.
    const auto again = create(Kind::bucket, "bucket", params, "zizizoz-create1-data");
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, *made);

    // Passed as it stands, without fmt, so the Python braces are single.
    const auto seen = boto3_json(R"(s3 = boto3.client("s3")
b = "zizizoz-create1-data"
print(json.dumps({
  "tags": {t["Key"]: t["Value"] for t in s3.get_bucket_tagging(Bucket=b)["TagSet"]},
  "block": s3.get_public_access_block(Bucket=b)["PublicAccessBlockConfiguration"],
  "sse": s3.get_bucket_encryption(Bucket=b)["ServerSideEncryptionConfiguration"]["Rules"][0]
           ["ApplyServerSideEncryptionByDefault"]["SSEAlgorithm"],
  "versioning": s3.get_bucket_versioning(Bucket=b).get("Status"),
  "rules": s3.get_bucket_lifecycle_configuration(Bucket=b)["Rules"],
  "metrics": s3.get_bucket_metrics_configuration(Bucket=b, Id="EntireBucket")
               ["MetricsConfiguration"]["Id"]}))
)");
    EXPECT_EQ(seen["tags"]["dizazuzaviru:resource"], "bucket");
    EXPECT_EQ(seen["block"], json({{"BlockPublicAcls", true},
                                   {"IgnorePublicAcls", true},
                                   {"BlockPublicPolicy", true},
                                   {"RestrictPublicBuckets", true}}));
    EXPECT_EQ(seen["sse"], "AES256");
    EXPECT_EQ(seen["versioning"], "Enabled");
    // Still one rule after two creates: writing a lifecycle configuration replaces the bucket's
    // whole configuration, so a repeat does not stack a second rule.
    ASSERT_EQ(seen["rules"].size(), 1u);
    EXPECT_EQ(seen["rules"][0]["ID"], "dizazuzaviru-noncurrent");
    EXPECT_EQ(seen["rules"][0]["NoncurrentVersionExpiration"]["NoncurrentDays"], 30);
    // The 7 days are in none of the parameters; the provider adds this part of the rule itself.
    EXPECT_EQ(seen["rules"][0]["AbortIncompleteMultipartUpload"]["DaysAfterInitiation"], 7);
    EXPECT_EQ(seen["metrics"], "EntireBucket");

    // "versioning" as the text "true" is not true: no versioning and no lifecycle rule.
    ASSERT_TRUE(create(Kind::bucket, "bucket-2",
                       {{"name", "zizizoz-create1-plain"}, {"versioning", "true"}},
                       "zizizoz-create1-plain"));
    const auto plain = boto3_json(R"(s3 = boto3.client("s3")
print(json.dumps(s3.get_bucket_versioning(Bucket="zizizoz-create1-plain").get("Status")))
)");
    // S3 leaves `Status` out for a bucket whose versioning was never set, so `get` yields None and
    // null arrives here. A bucket with versioning suspended would report a status and fail this.
    EXPECT_TRUE(plain.is_null()) << plain;
}

// A bucket of the planned name that stands before the step's create (us-east-1 answers a create
// of it as made, elsewhere BucketAlreadyOwnedByYou) is the step's only when it carries the step's
// three tags: an earlier create of the step whose reply was lost. Anything else (the operator's,
// tagged or not, with data or empty, another installation's, another store's of the install id,
// one that carries the step's token alone) fails the create with the standing code, and keeps
// its tags, its settings and every object version. An untagged one that the step's own create
// left is finished only through `finish_create`, which the engine calls for a record whose create
// went out and a bucket that holds no data.
TEST_F(CreateAgainstMoto, ABucketOfThePlannedNameThatIsNotTheStepsIsLeftAsItStands) {
    // One token for all cases and both regions. "twin" and "copied" carry exactly this value, so
    // their refusal has to come from the other two tags and not from a token that differs.
    const std::string token = "zizizoz-create1-bucket-7f3e9c1d2b4a60581f2e3d4c5b6a7980";
    // Run for both regions because S3 answers a create of a bucket one already owns differently in
    // them, and the provider has to reach the same verdict from either answer.
    for (const std::string region : {"us-east-1", "eu-west-1"}) {
        SCOPED_TRACE(region);
        // Connects again so that the creates below go to this region instead of the one SetUp
        // chose.
        connect("zizizoz-create1", Options{.tcp = tcp}, peers->env(region));
        // Bucket names are shared across regions, so the region is part of the name: "bare" in the
        // second pass becomes "zizizoz-create1-bare-eu-west-1". Without it the second pass would
        // meet the buckets of the first.
        const auto bucket = [&](std::string_view what) {
            return fmt::format("zizizoz-create1-{}-{}", what, region);
        };
        // One bucket that stands before the create, and the reason its refusal has to give.
        struct Case {
            std::string what;
            json tags; // [[key, value], ...] put on it before the create
            // Whether the bucket gets versioning and objects before the create. The refusal must
            // not depend on it: "bare" and "empty" differ only here and expect the same reason.
            bool data;
            // The text expected between the parentheses of the error.
            std::string why;
        };
        // The explicit `json::array` matters, here and around the lists below. A plain braced list
        // of pairs that start with a string becomes a JSON object, {"team": "ops"}, and the Python
        // loop that unpacks key and value would then walk over bare keys.
        const auto tag = [](std::string_view key, std::string value) {
            return json::array({key, std::move(value)});
        };
        // Each case fails at a different tag. "ops", "bare" and "empty" have no token; "twin"
        // matches in step and token but not in install; "store" matches in install and step but
        // not in token; "copied" has the right token and nothing else. A change to the ownership
        // check should keep all of these reasons apart.
        const std::vector<Case> cases = {
            {"ops", json::array({tag("team", "ops")}), true, "it carries no token of this tool"},
            {"bare", json::array(), true, "it carries no token of this tool"},
            {"empty", json::array(), false, "it carries no token of this tool"},
            {"twin",
             json::array({tag("dizazuzaviru:install", "zizizoz-other1"),
                          tag("dizazuzaviru:resource", "bucket"),
                          tag("dizazuzaviru:token", token)}),
             true, "owned by install zizizoz-other1"},
            {"store",
             json::array({tag("dizazuzaviru:install", "zizizoz-create1"),
                          tag("dizazuzaviru:resource", "bucket"),
                          tag("dizazuzaviru:token", "zizizoz-create1-bucket-another-store")}),
             true, "made under another token"},
            {"copied", json::array({tag("dizazuzaviru:token", token)}), true,
             "it carries the step's token without this installation's install and step tags"},
        };
        // Three parallel arrays, zipped again in the script. They have to be filled in the same
        // order, one entry for each case.
        json names = json::array();
        json taggings = json::array();
        json datas = json::array();
        for (const auto& c : cases) {
            names.push_back(bucket(c.what));
            taggings.push_back(c.tags);
            datas.push_back(c.data);
        }
        // The location constraint is left out for us-east-1, where S3 does not accept it, and
        // given elsewhere, where it is required. Versioning goes on before the objects, so that
        // writing "keep/me" twice leaves two versions. The arrays sit inside single-quoted Python
        // strings, so no name or tag value may contain a single quote or a backslash.
        const auto standing =
            boto3_json(fmt::format(R"(s3 = boto3.client("s3")
where = {{}} if "{0}" == "us-east-1" else {{
    "CreateBucketConfiguration": {{"LocationConstraint": "{0}"}}}}
for name, tags, data in zip(json.loads('{1}'), json.loads('{2}'), json.loads('{3}')):
    s3.create_bucket(Bucket=name, **where)
    if tags:
        s3.put_bucket_tagging(Bucket=name, Tagging={{"TagSet": [
            {{"Key": k, "Value": v}} for k, v in tags]}})
    if data:
        s3.put_bucket_versioning(Bucket=name, VersioningConfiguration={{"Status": "Enabled"}})
        for key in ("keep/me", "keep/me", "keep/too"):
            s3.put_object(Bucket=name, Key=key, Body=key.encode())
print(json.dumps(True))
)",
                                   region, names.dump(), taggings.dump(), datas.dump()),
                       region);
        // The script prints true as its last act. Without this check a setup that broke off
        // halfway would leave buckets to compare that never held what the case describes.
        ASSERT_EQ(standing, json(true));
        // Everything a create could change of each bucket: tags, settings, object versions.
        const auto read = [&](const json& which) {
            // S3 answers a read of an absent configuration with an error, so each setting is
            // reduced to whether its read succeeds. Version ids are kept next to the keys: an
            // object written again under the same key would otherwise look unchanged. The JSON
            // list of names is valid Python as well and is placed into the loop directly.
            return boto3_json(fmt::format(R"(s3 = boto3.client("s3")
def settings(name):
    out = {{}}
    for what, ask in (("lifecycle", s3.get_bucket_lifecycle_configuration),
                      ("encryption", s3.get_bucket_encryption),
                      ("block", s3.get_public_access_block)):
        try:
            ask(Bucket=name)
            out[what] = True
        except s3.exceptions.ClientError:
            out[what] = False
    return out
out = {{}}
for name in {0}:
    try:
        tags = {{t["Key"]: t["Value"] for t in s3.get_bucket_tagging(Bucket=name)["TagSet"]}}
    except s3.exceptions.ClientError:
        tags = {{}}
    listed = s3.list_object_versions(Bucket=name)
    out[name] = {{"tags": tags,
                  "versioning": s3.get_bucket_versioning(Bucket=name).get("Status"),
                  "versions": sorted([v["Key"], v["VersionId"]]
                                     for v in listed.get("Versions", [])),
                  "settings": settings(name)}}
print(json.dumps(out))
)",
                                          which.dump()),
                              region);
        };
        // Taken after the setup and before the first create, for all six buckets at once, so one
        // comparison at the end also catches a create that touched a bucket of another case.
        const auto before = read(names);
        // The parameters ask for versioning and metrics so that a wrongful configuration would
        // show: "empty" has no versioning status beforehand and would come back as "Enabled".
        const json params = {{"versioning", true}, {"request_metrics_id", "EntireBucket"}};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            auto with_name = params;
            with_name["name"] = bucket(c.what);
            // Step id and token are the same for every case; only what already stands differs.
            const auto made = create(Kind::bucket, "bucket", with_name, token);
            ASSERT_FALSE(made) << "taken: " << *made;
            EXPECT_EQ(made.error().text(),
                      fmt::format("CreateBucket bucket: bucket {} already exists and is not this "
                                  "installation's ({}); nothing was written into it and it is "
                                  "never deleted: remove or rename it yourself, or plan another "
                                  "name",
                                  bucket(c.what), c.why));
            // The error's code is checked apart from its text, because a caller has to tell this
            // failure from others without parsing the message.
            EXPECT_TRUE(provider::met_another_standing(made.error()));
        }
        const auto after = read(names);
        // Equal readings prove that neither a setting nor an object version came or went in a
        // refused create.
        EXPECT_EQ(after, before);
        // The comparison above would also hold if both readings had found nothing. Three versions,
        // two of "keep/me" and one of "keep/too", show that there was data to lose.
        EXPECT_EQ(after[bucket("bare")]["versions"].size(), 3u) << after;
        // The same safeguard for the settings: the reading does report an unconfigured bucket as
        // unconfigured.
        EXPECT_EQ(after[bucket("empty")]["settings"],
                  json({{"lifecycle", false}, {"encryption", false}, {"block", false}}));

        // The step's own bucket, made by a create whose reply was lost, is configured anew.
        auto own = params;
        // A new name, because the buckets above all belong to the refused cases.
        own["name"] = bucket("own");
        // Made with the three tags and nothing else, the state in which only the configuration is
        // still to be done. The script prints a value for the reader of its output; the value is
        // not used.
        boto3_json(fmt::format(R"(s3 = boto3.client("s3")
where = {{}} if "{0}" == "us-east-1" else {{
    "CreateBucketConfiguration": {{"LocationConstraint": "{0}"}}}}
s3.create_bucket(Bucket="{1}", **where)
s3.put_bucket_tagging(Bucket="{1}", Tagging={{"TagSet": [
    {{"Key": "dizazuzaviru:install", "Value": "zizizoz-create1"}},
    {{"Key": "dizazuzaviru:resource", "Value": "bucket"}},
    {{"Key": "dizazuzaviru:token", "Value": "{2}"}}]}})
print(json.dumps(0))
)",
                               region, bucket("own"), token),
                   region);
        // The call is the same as in the refused cases. What lets it pass is the full set of tags
        // on the bucket.
        const auto taken = create(Kind::bucket, "bucket", own, token);
        ASSERT_TRUE(taken) << taken.error().text();
        EXPECT_EQ(*taken, bucket("own"));

        // The untagged empty one the engine judged this step's own stopped create is finished.
        auto empty = params;
        // The bucket that `create` refused above, still untagged and unconfigured. Only the way in
        // differs, so this shows that the decision to take over an untagged bucket lies with the
        // caller of `finish_create`.
        empty["name"] = bucket("empty");
        // Built by hand since the fixture's helper only reaches `create`. The id has to match the
        // step named in the tags passed below.
        resources::Step step;
        step.id = "bucket";
        step.kind = Kind::bucket;
        const auto finished = aws->finish_create(step, empty, token, tags_of("bucket", token),
                                                 Found{bucket("empty"), Kind::bucket, {}});
        ASSERT_TRUE(finished) << finished.error().text();
        // Both ways in are read together because they have to end in the same state.
        const auto settled = read(json::array({bucket("own"), bucket("empty")}));
        for (const auto& name : {bucket("own"), bucket("empty")}) {
            SCOPED_TRACE(name);
            // The whole tag set is compared, so the bucket from the lost reply keeps its three
            // tags and the untagged one gains exactly these.
            EXPECT_EQ(settled[name]["tags"], json(tags_of("bucket", token)));
            EXPECT_EQ(settled[name]["versioning"], "Enabled");
            // The lifecycle rule is there although the parameters name no number of days; asking
            // for versioning is enough to get one.
            EXPECT_EQ(settled[name]["settings"],
                      json({{"lifecycle", true}, {"encryption", true}, {"block", true}}));
        }
    }
}

TEST_F(CreateAgainstMoto, RoleWithItsOneBucketPolicyAndTheProfileThatHoldsIt) {
    // The bucket is only named in the policy. IAM does not check that it exists, so this test
    // creates none.
    const json role_params = {{"name", "zizizoz-create1-box"},
                              {"path", "/dizazuzaviru/"},
                              {"description", "the box"},
                              {"bucket", "zizizoz-create1-data"},
                              {"actions", {"s3:GetObject", "s3:PutObject", "s3:ListBucket"}},
                              {"command_channel", "ssm"}};
    // The profile refers to the role by name and puts it in, so the role has to be created first.
    const json profile_params = {{"name", "zizizoz-create1-box"},
                                 {"path", "/dizazuzaviru/"},
                                 {"role_name", "zizizoz-create1-box"}};
    // Both runs use the same names and tokens, as a re-run of the whole pair of steps would.
    for (int run = 0; run < 2; ++run) {
        // The second run finds both standing (EntityAlreadyExists, LimitExceeded with this
        // role) and still succeeds.
        const auto role = create(Kind::iam_role, "iam-role", role_params, "tok-role");
        ASSERT_TRUE(role) << role.error().text();
        EXPECT_EQ(*role, "zizizoz-create1-box");
        const auto profile =
            create(Kind::instance_profile, "instance-profile", profile_params, "tok-profile");
        ASSERT_TRUE(profile) << profile.error().text();
        EXPECT_EQ(*profile, "zizizoz-create1-box");
    }
    // Read after the second run, so a policy or role that was added twice would show in the lists.
    const auto seen = boto3_json(R"(iam = boto3.client("iam")
n = "zizizoz-create1-box"
r = iam.get_role(RoleName=n)["Role"]
p = iam.get_instance_profile(InstanceProfileName=n)["InstanceProfile"]
print(json.dumps({
  "trust": r["AssumeRolePolicyDocument"],
  "tags": {t["Key"]: t["Value"] for t in r.get("Tags", [])},
  "policies": iam.list_role_policies(RoleName=n)["PolicyNames"],
  "policy": iam.get_role_policy(RoleName=n, PolicyName="zizizoz-one-bucket")["PolicyDocument"],
  "roles": [x["RoleName"] for x in p["Roles"]],
  "profile_path": p["Path"]}))
)");
    EXPECT_EQ(seen["trust"]["Statement"][0]["Principal"]["Service"], "ec2.amazonaws.com");
    EXPECT_EQ(seen["tags"]["dizazuzaviru:token"], "tok-role");
    EXPECT_EQ(seen["policies"], json::array({"zizizoz-one-bucket"}));
    // The stored document is compared with the one the helper builds from the same parameters. The
    // next check spells out one ARN, so that the test does not rest on the helper alone.
    EXPECT_EQ(seen["policy"], one_bucket_policy(role_params));
    EXPECT_EQ(seen["policy"]["Statement"][0]["Resource"], "arn:aws:s3:::zizizoz-create1-data/*");
    EXPECT_EQ(seen["roles"], json::array({"zizizoz-create1-box"}));
    EXPECT_EQ(seen["profile_path"], "/dizazuzaviru/");

    // A profile that already holds another role is not this step's: LimitExceeded fails it.
    const auto other = create(Kind::iam_role, "iam-role-2",
                              {{"name", "zizizoz-create1-other"},
                               {"path", "/dizazuzaviru/"},
                               {"bucket", "b"},
                               {"actions", {"s3:GetObject"}}},
                              "tok-role-2");
    // This second role is the installation's own and is made without trouble. The failure below
    // therefore comes from the profile, which can hold one role and already does, and not from the
    // role it is asked to take.
    ASSERT_TRUE(other) << other.error().text();
    const auto foreign = create(Kind::instance_profile, "instance-profile",
                                {{"name", "zizizoz-create1-box"},
                                 {"path", "/dizazuzaviru/"},
                                 {"role_name", "zizizoz-create1-other"}},
                                "tok-profile");
    ASSERT_FALSE(foreign);
    EXPECT_TRUE(foreign.error().text().starts_with(
        "AddRoleToInstanceProfile instance-profile: instance profile zizizoz-create1-box "
        "already carries role zizizoz-create1-box, not zizizoz-create1-other"))
        << foreign.error().text();
}

// IAM names are the account's whatever their path, so a role or profile of the planned name may
// stand that is not the step's: the operator's own (path "/", no tags, its own inline policy and
// role), one that carries only a copy of the step's token tag, another installation's, another
// step's. Its create fails naming it, and nothing is written into it: the role keeps exactly its
// policies, the profile its role and its tags. The look-up by token does not take the copy of
// the token for the step's own either.
TEST_F(CreateAgainstMoto, ARoleOrProfileOfThePlannedNameThatIsNotTheStepsIsLeftAsItStands) {
    // Each name stands both as a role and as a profile that holds this role, so one setup serves
    // both kinds. The "twin" carries "tok-own", the very token most cases ask with, under another
    // install. The "keep-me" policy and the role inside each profile are what a wrongful create
    // would be seen to alter.
    const auto standing = boto3_json(R"(iam = boto3.client("iam")
trust = json.dumps({"Version": "2012-10-17", "Statement": [{"Effect": "Allow",
    "Principal": {"Service": "ec2.amazonaws.com"}, "Action": "sts:AssumeRole"}]})
keep = json.dumps({"Version": "2012-10-17", "Statement": [{"Effect": "Allow",
    "Action": "s3:GetObject", "Resource": "*"}]})
def tags(install, step, token):
    return [{"Key": "dizazuzaviru:install", "Value": install},
            {"Key": "dizazuzaviru:resource", "Value": step},
            {"Key": "dizazuzaviru:token", "Value": token}]
for name, tagged in (("zizizoz-create1-op", []),
                     ("zizizoz-create1-twin", tags("zizizoz-other1", "iam-role", "tok-own")),
                     ("zizizoz-create1-step", tags("zizizoz-create1", "overlay-x", "tok-x")),
                     ("zizizoz-create1-tok", [{"Key": "dizazuzaviru:token", "Value": "tok-copy"}])):
    # The copy of a token stands where the tool keeps its own, so that its look-up meets it.
    path = "/dizazuzaviru/" if name.endswith("-tok") else "/"
    iam.create_role(RoleName=name, Path=path, AssumeRolePolicyDocument=trust, Tags=tagged)
    iam.put_role_policy(RoleName=name, PolicyName="keep-me", PolicyDocument=keep)
    iam.create_instance_profile(InstanceProfileName=name, Path=path, Tags=tagged)
    iam.add_role_to_instance_profile(InstanceProfileName=name, RoleName=name)
print(json.dumps(True))
)");
    ASSERT_EQ(standing, json(true));
    // A role or profile name to create over, with the reason its refusal has to give.
    struct Case {
        Kind kind;
        std::string name;
        std::string why;
        // Most cases ask with this token; the ones about a copied token override it, since they
        // need the token the standing resource carries.
        std::string token = "tok-own";
    };
    constexpr std::string_view token_alone =
        "it carries the step's token without this installation's install and step tags";
    // The profile "twin" is tagged with the step "iam-role", so both its install and its step
    // differ from those asked for. The reason still names the install, which means the install tag
    // is judged first.
    const std::vector<Case> cases = {
        {Kind::iam_role, "zizizoz-create1-op", "it carries no token of this tool"},
        {Kind::iam_role, "zizizoz-create1-twin", "owned by install zizizoz-other1"},
        {Kind::iam_role, "zizizoz-create1-step", "made by step overlay-x"},
        {Kind::iam_role, "zizizoz-create1-tok", std::string(token_alone), "tok-copy"},
        {Kind::instance_profile, "zizizoz-create1-op", "it carries no token of this tool"},
        {Kind::instance_profile, "zizizoz-create1-twin", "owned by install zizizoz-other1"},
        {Kind::instance_profile, "zizizoz-create1-tok", std::string(token_alone), "tok-copy"},
    };
    // Runs before any create, so that only the prepared copies can be met. The look-up has to
    // succeed and hold no value; an error here would be a different outcome from finding nothing.
    for (const auto kind : {Kind::iam_role, Kind::instance_profile}) {
        const auto found = aws->probe_by_token(kind, "tok-copy");
        ASSERT_TRUE(found) << found.error().text();
        EXPECT_FALSE(found->has_value()) << "found " << (*found)->id;
    }
    for (const auto& c : cases) {
        // The kind picks the step id, the parameters and the words of the expected error below.
        const bool role = c.kind == Kind::iam_role;
        SCOPED_TRACE(fmt::format("{} {}", resources::to_text(c.kind), c.name));
        // The step's own role, for a profile that would be given it.
        const json params = role ? json{{"name", c.name},
                                        {"path", "/dizazuzaviru/"},
                                        {"bucket", "zizizoz-create1-data"},
                                        {"actions", {"s3:GetObject"}}}
                                 : json{{"name", c.name},
                                        {"path", "/dizazuzaviru/"},
                                        {"role_name", "zizizoz-create1-box"}};
        const auto made = create(c.kind, role ? "iam-role" : "instance-profile", params, c.token);
        ASSERT_FALSE(made) << "taken: " << *made;
        // The whole text is compared, because it is what tells an operator which resource stands
        // in the way and why. For "zizizoz-create1-op" as a role it begins "CreateRole iam-role:
        // role zizizoz-create1-op already exists".
        EXPECT_EQ(made.error().text(),
                  fmt::format("{0} {1}: {2} {3} already exists and is not this installation's "
                              "({4}); nothing was written into it and it is never deleted: "
                              "remove or rename it yourself, or plan another name",
                              role ? "CreateRole" : "CreateInstanceProfile",
                              resources::to_text(c.kind), role ? "role" : "instance profile",
                              c.name, c.why));
    }
    // Tags are only counted. A create that took a resource over would raise the count of the
    // untagged one from 0 and that of the copied token from 1 to 3.
    const auto after = boto3_json(R"(iam = boto3.client("iam")
out = {}
for name in ("zizizoz-create1-op", "zizizoz-create1-twin", "zizizoz-create1-step",
             "zizizoz-create1-tok"):
    p = iam.get_instance_profile(InstanceProfileName=name)["InstanceProfile"]
    out[name] = {"policies": iam.list_role_policies(RoleName=name)["PolicyNames"],
                 "role_tags": len(iam.get_role(RoleName=name)["Role"].get("Tags", [])),
                 "roles": [r["RoleName"] for r in p["Roles"]],
                 "profile_tags": len(p.get("Tags", []))}
print(json.dumps(out))
)");
    // The extra parentheses keep the commas inside the braces from being read as further arguments
    // of the macro.
    EXPECT_EQ(after["zizizoz-create1-op"], (json{{"policies", {"keep-me"}},
                                                 {"role_tags", 0},
                                                 {"roles", {"zizizoz-create1-op"}},
                                                 {"profile_tags", 0}}));
    // These two already had three tags, so it is the policy list and the role list that would
    // reveal a write.
    for (const auto* name : {"zizizoz-create1-twin", "zizizoz-create1-step"}) {
        EXPECT_EQ(after[name], (json{{"policies", {"keep-me"}},
                                     {"role_tags", 3},
                                     {"roles", {name}},
                                     {"profile_tags", 3}}))
            << name;
    }
    EXPECT_EQ(after["zizizoz-create1-tok"], (json{{"policies", {"keep-me"}},
                                                  {"role_tags", 1},
                                                  {"roles", {"zizizoz-create1-tok"}},
                                                  {"profile_tags", 1}}));
}

// A role the tool made holds the policy the tool wrote and one its operator put there later.
// Its delete removes only what the tool writes, and while the other stands it removes nothing:
// the role, and both policies, stay, and the failure names the operator's policy. Once that is
// gone the role goes.
TEST_F(CreateAgainstMoto, ARoleIsDeletedOnlyWithThePoliciesTheToolWrites) {
    const json params = {{"name", "zizizoz-create1-kept"},
                         {"path", "/dizazuzaviru/"},
                         {"bucket", "zizizoz-create1-data"},
                         {"actions", {"s3:GetObject"}}};
    const auto role = create(Kind::iam_role, "iam-role", params, "tok-kept");
    ASSERT_TRUE(role) << role.error().text();
    // Runs the given statement, then lists what the role holds, with null for a role that no
    // longer exists. Braces inside the statement are left alone by fmt, since only the template is
    // parsed, so policy documents can be written with single ones.
    const auto policies = [](std::string_view then) {
        return boto3_json(fmt::format(R"(iam = boto3.client("iam")
n = "zizizoz-create1-kept"
{}
try:
    print(json.dumps(sorted(iam.list_role_policies(RoleName=n)["PolicyNames"])))
except iam.exceptions.NoSuchEntityException:
    print(json.dumps(None))
)",
                                      then));
    };
    // Added after the create, so the role is the tool's own by its tags and still holds something
    // the tool did not write. The list is sorted, which puts "keep-me" first.
    const auto held = policies(R"(iam.put_role_policy(RoleName=n, PolicyName="keep-me",
    PolicyDocument=json.dumps({"Version": "2012-10-17", "Statement": [{"Effect": "Allow",
    "Action": "s3:GetObject", "Resource": "*"}]})))");
    ASSERT_EQ(held, json::array({"keep-me", "zizizoz-one-bucket"}));

    // The foreign policy has to be noticed before anything is removed. Deleting the tool's own
    // policy first and failing afterwards would leave a role without its bucket access.
    const auto refused = aws->delete_resource(Kind::iam_role, *role);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "DeleteRole iam-role: role zizizoz-create1-kept holds inline policies this tool "
              "never writes (keep-me); the role is left standing with every policy it holds and "
              "nothing was removed (remove those policies yourself if they may go, then run the "
              "teardown again)");
    // An empty statement makes this a plain reading. Comparing it with the earlier list shows that
    // the tool's own policy survived the refused delete too.
    EXPECT_EQ(policies(""), held);

    ASSERT_EQ(policies(R"(iam.delete_role_policy(RoleName=n, PolicyName="keep-me"))"),
              json::array({"zizizoz-one-bucket"}));
    // IAM refuses to delete a role that still has inline policies, so the delete has to take the
    // tool's own policy away before the role.
    const auto removed = aws->delete_resource(Kind::iam_role, *role);
    ASSERT_TRUE(removed) << removed.error().text();
    EXPECT_EQ(policies(""), json(nullptr));
}

TEST_F(CreateAgainstMoto, InstanceWithItsVolumeAddressAndReadiness) {
    // No VPC and no ingress rules are given; a group can be made without either.
    const auto group = create(Kind::security_group, "box-sg",
                              {{"name", "zizizoz-box"}, {"description", "box"}}, "tok-sg-inst0001");
    ASSERT_TRUE(group) << group.error().text();
    // The image is an owner and a name pattern, resolved to an id during the create. The "ec2:" in
    // front of the size is dropped on the way: "ec2:t3.micro" is read back as type "t3.micro".
    const json instance_params = {
        {"image",
         {{"owner", testkit::ubuntu_image_owner}, {"name", testkit::ubuntu_image_pattern}}},
        {"sku", "ec2:t3.micro"},
        {"security_group_id", *group},
        {"availability_zone", "us-east-1a"},
        {"root_volume_gb", 40},
        {"user_data", "none-of-the-roles"}};
    // Has to come before the instance is created, since the user data built there carries the
    // secrets.
    aws->user_data_secrets({{"db_password", "s3cret-value"}});
    const auto instance = create(Kind::instance, "box", instance_params, "tok-box-0001");
    ASSERT_TRUE(instance) << instance.error().text();

    // The zone has to be the instance's: a volume can be attached only within its own availability
    // zone.
    const auto volume = create(Kind::data_volume, "data-volume",
                               {{"availability_zone", "us-east-1a"},
                                {"size_gb", 20},
                                {"iops", 3000},
                                {"throughput_mibps", 125}},
                               "tok-vol-0001");
    ASSERT_TRUE(volume) << volume.error().text();
    const json attach_params = {
        {"volume_id", *volume}, {"instance_id", *instance}, {"device", "/dev/sdf"}};
    const auto attached = create(Kind::volume_attachment, "volume-attachment", attach_params, "t");
    ASSERT_TRUE(attached) << attached.error().text();
    // An attachment is identified by its two ends, written "volume@instance". The address
    // association below uses the same form with the allocation id in front.
    EXPECT_EQ(*attached, *volume + "@" + *instance);
    // A re-run after the attachment was made: VolumeInUse, found attached to this instance.
    const auto reattached =
        create(Kind::volume_attachment, "volume-attachment", attach_params, "t");
    ASSERT_TRUE(reattached) << reattached.error().text();
    EXPECT_EQ(*reattached, *attached);

    // An address needs no parameters; its id is the allocation id that the later steps refer to.
    const auto address = create(Kind::elastic_ip, "elastic-ip", json::object(), "tok-eip");
    ASSERT_TRUE(address) << address.error().text();
    const auto associated = create(Kind::address_association, "address-association",
                                   {{"allocation_id", *address}, {"instance_id", *instance}}, "t");
    ASSERT_TRUE(associated) << associated.error().text();
    EXPECT_EQ(*associated, *address + "@" + *instance);

    // The volumes are found through their attachment to the instance, so this also proves that the
    // data volume is attached. They are sorted by device, which puts the root volume first. The
    // user data comes back in base64 and is decoded before it is compared.
    const auto seen = boto3_json(fmt::format(R"(ec2 = boto3.client("ec2")
i = ec2.describe_instances(InstanceIds=["{0}"])["Reservations"][0]["Instances"][0]
vols = ec2.describe_volumes(Filters=[{{"Name": "attachment.instance-id", "Values": ["{0}"]}}])["Volumes"]
ud = ec2.describe_instance_attribute(InstanceId="{0}", Attribute="userData")["UserData"].get("Value", "")
import base64
ud = base64.b64decode(ud).decode()
a = ec2.describe_addresses(AllocationIds=["{1}"])["Addresses"][0]
print(json.dumps({{"image": i["ImageId"], "type": i["InstanceType"],
  "groups": [g["GroupId"] for g in i["SecurityGroups"]],
  "tags": {{t["Key"]: t["Value"] for t in i.get("Tags", [])}},
  "volumes": sorted([[v["Attachments"][0]["Device"], v["VolumeType"], v["Size"], v.get("Iops"),
                      v.get("Throughput"), {{t["Key"]: t["Value"] for t in v.get("Tags", [])}}
                      .get("dizazuzaviru:resource")] for v in vols]),
  "user_data": ud, "eip_instance": a.get("InstanceId"), "public_ip": a["PublicIp"]}}))
)",
                                             *instance, *address));
    EXPECT_EQ(seen["image"], testkit::newest_ubuntu_image_id);
    EXPECT_EQ(seen["type"], "t3.micro");
    EXPECT_EQ(seen["groups"], json::array({*group}));
    EXPECT_EQ(seen["tags"]["dizazuzaviru:resource"], "box");
    // The root volume (gp3, 40 GiB, tagged as the step) and the data volume at /dev/sdf.
    EXPECT_EQ(seen["volumes"], json::parse(R"([["/dev/sda1", "gp3", 40, 3000, null, "box"],
                              ["/dev/sdf", "gp3", 20, 6000, 250, "data-volume"]])"))
        << seen["volumes"];
    // No role script, one secret: the user data is the secrets block (in base64 on the wire).
    const auto user_data = seen["user_data"].get<std::string>();
    EXPECT_TRUE(user_data.starts_with("#!/bin/bash\nset -eu\n")) << user_data;
    // The secret must not stand in the decoded script as plain text. This only rules out the
    // readable form, since the block itself carries the value encoded.
    EXPECT_EQ(user_data.find("s3cret-value"), std::string::npos) << user_data;
    EXPECT_EQ(seen["eip_instance"], *instance);

    // The box answers at once: the id names the address and the default port.
    tcp->answers = true;
    // Only the address is named. The public IP is looked up from its allocation id, and with no
    // port given the attempt goes to 5432.
    const auto ready = create(Kind::box_ready, "box-ready", {{"address_id", *address}}, "t");
    ASSERT_TRUE(ready) << ready.error().text();
    EXPECT_EQ(*ready, fmt::format("ready@{}:5432", seen["public_ip"].get<std::string>()));

    // A bound of 0 still makes one pass of attempts, then fails; the diagnostics read.
    tcp->answers = false;
    // The successful create above has already counted its own attempts.
    tcp->connects = 0;
    const auto late =
        create(Kind::box_ready, "box-ready",
               {{"address_id", *address}, {"port", 5433}, {"timeout_seconds", 0}}, "t");
    ASSERT_FALSE(late);
    // One address and one pass give one attempt. A 0 would mean that the bound was checked before
    // trying, a higher number that it was not kept.
    EXPECT_EQ(tcp->connects, 1);
    // The message repeats the address, the port from the parameters and the bound, so this also
    // shows that 5433 replaced the default.
    EXPECT_EQ(late.error().text(),
              fmt::format("box-ready box-ready: the box at {}:5433 did not answer within 0 s (the "
                          "VM's user data installs ZizizOZ first: its log is "
                          "/var/log/cloud-init-output.log on the instance)",
                          seen["public_ip"].get<std::string>()));
    const auto diagnostics = aws->boot_diagnostics(*instance, std::nullopt);
    ASSERT_TRUE(diagnostics) << diagnostics.error().text();
    EXPECT_EQ(diagnostics->state, "running");

    // An image pattern nothing matches runs nothing.
    json unmatched = instance_params;
    // Only the name changes; owner, size and group stay valid, so nothing but the pattern can
    // cause the failure.
    unmatched["image"]["name"] = "no-such-image-*";
    const auto none = create(Kind::instance, "box-2", unmatched, "tok-box-0002");
    ASSERT_FALSE(none);
    // The error names the look-up of the image, so the create ended before an instance was asked
    // for. Owner and pattern are both in the text.
    EXPECT_EQ(none.error().text(), "DescribeImages instance: no image of owner 099720109477 "
                                   "matches \"no-such-image-*\"");
}

// Both policies are created in one test because the second one has to find the role that the first
// one left and use it.
TEST_F(CreateAgainstMoto, SnapshotPolicyMakesTheDefaultRoleOnce) {
    // The retain count is deliberately not a whole number, to see what reaches the service for it.
    const json params = {{"target_tag", {{"key", "dizazuzaviru:snapshot"}, {"value", "box"}}},
                         {"retain_count", 3.5},
                         {"description", "daily snapshots"}};
    const auto first = create(Kind::snapshot_policy, "snapshot-policy", params, "t1");
    ASSERT_TRUE(first) << first.error().text();
    const auto second = create(Kind::snapshot_policy, "snapshot-policy-2", params, "t2");
    ASSERT_TRUE(second) << second.error().text();
    // Two steps with two tokens give two policies, even though their parameters are the same.
    EXPECT_NE(*first, *second);

    // The fake records requests of every method. Only the posted ones create a policy, and they
    // carry the bodies checked below.
    std::vector<json> posted;
    for (const auto& request : peers->dlm_requests()) {
        if (request["method"] == "POST") {
            posted.push_back(json::parse(request["body"].get<std::string>()));
        }
    }
    // A lower bound rather than an exact count, so requests recorded earlier by the same fake do
    // no harm.
    ASSERT_GE(posted.size(), 2u);
    // The last body belongs to the second create, which is why its resource tag is
    // "snapshot-policy-2".
    const auto& body = posted.back();
    EXPECT_EQ(body["State"], "ENABLED");
    // Only the end of the ARN is compared, which leaves the account number out. The path
    // "service-role" is part of it and has to agree with the path the role was made under.
    EXPECT_TRUE(body["ExecutionRoleArn"].get<std::string>().ends_with(
        "role/service-role/AWSDataLifecycleManagerDefaultRole"))
        << body["ExecutionRoleArn"];
    const auto& schedule = body["PolicyDetails"]["Schedules"][0];
    EXPECT_EQ(schedule["CreateRule"], json({{"Interval", 24}, {"IntervalUnit", "HOURS"}}));
    // The 3.5 is neither cut to 3 nor rounded to 4: the policy is sent with a count of 7.
    EXPECT_EQ(schedule["RetainRule"], json({{"Count", 7}}));
    EXPECT_EQ(body["PolicyDetails"]["TargetTags"],
              json::array({{{"Key", "dizazuzaviru:snapshot"}, {"Value", "box"}}}));
    EXPECT_EQ(body["Tags"]["dizazuzaviru:resource"], "snapshot-policy-2");

    // Read after both creates, so the list of attached policies also shows whether the second one
    // changed the role.
    const auto role = boto3_json(R"(iam = boto3.client("iam")
r = iam.get_role(RoleName="AWSDataLifecycleManagerDefaultRole")["Role"]
print(json.dumps({"path": r["Path"], "attached": [p["PolicyArn"] for p in
  iam.list_attached_role_policies(RoleName=r["RoleName"])["AttachedPolicies"]]}))
)");
    EXPECT_EQ(role["path"], "/service-role/");
    // Exactly one attached policy, and it is the one AWS manages for this service.
    EXPECT_EQ(
        role["attached"],
        json::array({"arn:aws:iam::aws:policy/service-role/AWSDataLifecycleManagerServiceRole"}));
}

} // namespace
} // namespace dizazuzaviru::apply::live_aws::create_against_moto_test
