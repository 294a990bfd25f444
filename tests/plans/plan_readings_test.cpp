// The plan-time readings: what a plan asks of the service quotas and how the readings refuse
// it, and the S3 gateway endpoint on the route table that a plan creates, shares or refuses.
#include "plans/plan_md.hpp"
#include "plans/quota_check.hpp"
#include "plans/s3_endpoint.hpp"
#include "support/memory_provider.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace dizazuzaviru::testkit::plan_readings_test {
namespace {

using nlohmann::json;
namespace quota = apply::quota;
namespace s3 = apply::s3_endpoint;
using apply::provider::QuotaReading;

// The tests build small plans as JSON and run the plan-time readings against an in-memory provider
// whose answers and failures are set beforehand. For quotas, `demand_of` adds up what the
// resources ask, `read_and_check` compares that with the readings and stores the result under
// `quotas` in the plan, and `lines` and `render_md` print from there, so the check has to run
// first. For S3, `read_and_decide` records its decision under `s3_endpoint` and marks an existing
// endpoint as adopted on the resource itself. Both readings change the plan they are given, which
// is why many tests keep a copy to compare with.
json resource(std::string id, std::string kind, json params, json adopt = nullptr) {
    json r = {{"id", std::move(id)}, {"kind", std::move(kind)}, {"parameters", std::move(params)}};
    // The key is left out, not set to null, when nothing is adopted, because the tests tell a new
    // resource from an adopted one by whether `adopt` is present.
    if (!adopt.is_null()) {
        r["adopt"] = std::move(adopt);
    }
    return r;
}

// The install id and the region come back in expected texts further down, such as the adoption
// note and the quota heading, so changing them here breaks those tests.
json plan_with(json resources, json overrides = json::object()) {
    return json{{"schema", "plan/v1"},
                {"install_id", "zizizoz-ab12cd"},
                {"provider", "aws"},
                {"region", "eu-west-1"},
                {"resources", std::move(resources)},
                {"overrides", std::move(overrides)}};
}

TEST(QuotaDemand, VcpusOfInstanceTypes) {
    // An empty optional means the count is unknown, which differs from the 0 of `m7i.0xlarge`.
    // Sizes in xlarge count four each: 48 gives 192, and a bare `xlarge` counts as one. The number
    // must be whole, so `2.5xlarge` is unknown. The two long numbers test overflow: the first does
    // not fit 64 bits, while 9223372036854775807 fits but would overflow once multiplied by four.
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
        {"t2.micro", 1},
        {"t3.micro", 2},
        {"t2.small", 1},
        {"m7i.large", 2},
        {"m7i.medium", 2},
        {"m7i.xlarge", 4},
        {"m7i.48xlarge", 192},
        {"r6i.12xlarge", 48},
        {"c7g.metal", {}},
        {"m7i.0xlarge", 0},
        {"m7i.+2xlarge", 8},
        {"m7i.+xlarge", {}},
        {"m7i", {}},
        {"ec2:m7i.large", 2},
        {"m7i.metal-24xl", {}},
        {"m7i.2.5xlarge", {}},
        {"x.99999999999999999999xlarge", {}},
        {"x.9223372036854775807xlarge", {}},
    };
    for (const auto& [type, want] : cases) {
        EXPECT_EQ(quota::vcpus_of_aws_type(type), want) << type;
    }
}

TEST(QuotaDemand, WhatAPlanAsks) {
    // Each entry adds to a total or shows why it must not. The adopted volume and bucket already
    // exist and ask for nothing new, a zone counts only with `create` true, and an unknown kind is
    // passed over. Root volumes of 8.5 and -3 add no storage. The adopted tenant `t1` still adds
    // its 10 GiB.
    const json plan = plan_with(json::array({
        resource("box", "instance", {{"sku", "m7i.xlarge"}, {"root_volume_gb", 64}}),
        resource("data", "data-volume", {{"size_gb", 200}}),
        resource("gpu", "instance", {{"sku", "p4d.24xlarge"}, {"root_volume_gb", 8.5}}),
        resource("arm", "instance", {{"sku", "ec2:m7i.large"}, {"root_volume_gb", -3}}),
        resource("old-data", "data-volume", {{"size_gb", 500}}, {{"provider_id", "vol-1"}}),
        resource("old-bucket", "bucket", {{"name", "b"}}, {{"provider_id", "b"}}),
        resource("bucket", "bucket", {{"name", "lake"}}),
        resource("eip", "elastic-ip", json::object()),
        resource("zone", "hosted-zone", {{"create", true}}),
        resource("found-zone", "hosted-zone", {{"create", false}}),
        resource("t1", "tenant", {{"instance_sku", "ec2:m7i.large"}, {"volume_gb", 10}},
                 {{"provider_id", "i-1"}}),
        resource("t2", "tenant", {{"instance_sku", "m7i.large"}, {"volume_gb", 20}}),
        resource("odd", "no-such-kind", {{"sku", "m7i.large"}}),
    }));
    const auto d = quota::demand_of(plan);
    // The 4 comes from `box`, and `arm` and `t2` add 2 each.
    EXPECT_EQ(d.vcpu, 4u + 2 + 2);
    EXPECT_EQ(d.gp3_gib, 64u + 200 + 10 + 20);
    EXPECT_EQ(d.addresses, 3u);
    EXPECT_EQ(d.buckets, 1u);
    EXPECT_EQ(d.zones, 1u);
    // Types that cannot be counted are named with their resource instead of silently lowering the
    // total. The `ec2:` prefix is accepted on the instance `arm` but puts the tenant `t1` on this
    // list.
    EXPECT_EQ(d.unknown_vcpu,
              (std::vector<std::string>{"gpu (p4d.24xlarge)", "t1 (ec2:m7i.large)"}));
    // Volumes are summed in GiB while this quota is in TiB, so 294 GiB ask for about 0.287.
    EXPECT_DOUBLE_EQ(d.asks("L-7A658B76"), 294.0 / 1024);
    EXPECT_EQ(d.asks("L-FF06D527"), 0.0);
    // An empty plan still yields every key, with zeros and an empty list, so readers need not test
    // for missing ones.
    EXPECT_EQ(quota::demand_of(json::object()).to_json(), json({{"addresses", 0},
                                                                {"buckets", 0},
                                                                {"gp3_gib", 0},
                                                                {"unknown_vcpu", json::array()},
                                                                {"vcpu", 0},
                                                                {"zones", 0}}));
}

TEST(QuotaDemand, Figures) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Figures are rounded to three decimals and trailing zeros dropped: 0.09765625, which is
    // 100/1024, prints as 0.098, and 0.0001 rounds down to 0. Large values must not switch to an
    // exponent, and values that are not finite get a fixed spelling.
    const std::vector<std::pair<double, std::string>> cases = {
        {32, "32"},           {1.5, "1.5"},   {0.09765625, "0.098"},
        {0.0001, "0"},        {-4, "-4"},     {nan, "NaN"},
        {inf, "inf"},         {-inf, "-inf"}, {1e15, "1000000000000000"},
        {0.2578125, "0.258"},
    };
    for (const auto& [x, want] : cases) {
        EXPECT_EQ(quota::num(x), want) << x;
    }
}

TEST(QuotaCheck, ReadingsRefuseOnlyWhatWouldBeExceeded) {
    MemoryProvider cloud;
    cloud.set_quota("L-1216C47A", QuotaReading{32, 28, "Running On-Demand instances"});
    cloud.set_quota("L-7A658B76", QuotaReading{1, 0, ""});
    // The failure is tied to the bucket kind, so only that reading is lost and the instance quota
    // set above still answers. A reading that fails is recorded as `not-read` and does not refuse
    // the plan.
    cloud.fail("quota", "throttled", std::nullopt, apply::resources::Kind::bucket);
    // asks 4 of 4 free: exactly the headroom passes.
    json fits = plan_with(json::array({resource("box", "instance", {{"sku", "m7i.xlarge"}})}));
    ASSERT_TRUE(quota::read_and_check(fits, cloud));
    const auto& reads = fits["quotas"]["reads"];
    ASSERT_EQ(reads.size(), 6u);
    EXPECT_EQ(reads[0]["status"], "ok");
    EXPECT_EQ(reads[0]["name"], "Running On-Demand instances");
    // The dumped text is compared because JSON numbers 4 and 4.0 are equal; only the text shows
    // that the value is stored as a floating-point number.
    EXPECT_EQ(reads[0]["asks"].dump(), "4.0");
    EXPECT_EQ(reads[4]["name"], "Storage for General Purpose SSD (gp3) volumes, in TiB");
    EXPECT_EQ(reads[5]["status"], "not-read");
    EXPECT_EQ(reads[5]["error"], "quota bucket: throttled");
    EXPECT_EQ(fits["quotas"]["override"], nullptr);
    EXPECT_EQ(fits["quotas"]["region"], "eu-west-1");

    // asks 5: exceeded, and the refusal says how to raise it to 33.
    json over = plan_with(json::array({resource("box", "instance", {{"sku", "m7i.xlarge"}}),
                                       resource("tiny", "instance", {{"sku", "t2.nano"}})}));
    auto refused = quota::read_and_check(over, cloud);
    ASSERT_FALSE(refused);
    // `get_if` gives null when the error holds another alternative, so the assertion below has to
    // come before the pointer is used.
    const auto* r = std::get_if<error::Error::Refused>(&refused.error().value());
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->refusal_lines.size(), 1u);
    EXPECT_EQ(r->refusal_lines[0],
              "refused: the account's quota L-1216C47A (Running On-Demand instances) allows 32 "
              "vCPU with 28 in use; this plan asks 5; raise it at "
              "https://console.aws.amazon.com/servicequotas/home/services/ec2/quotas/L-1216C47A "
              "or `aws service-quotas request-service-quota-increase --service-code ec2 "
              "--quota-code L-1216C47A --desired-value 33`");
    EXPECT_EQ(refused.error().message(), r->refusal_lines[0]);
    // The refusal carries all six reading lines, though only one quota is exceeded, so the user
    // sees the full picture and not just the cause.
    EXPECT_EQ(r->quota_lines.size(), 6u);
    EXPECT_EQ(r->quota_lines[0], "quota: ec2 Running On-Demand instances (L-1216C47A) = 32 in use "
                                 "28 plan asks 5 EXCEEDED");
    // The readings are stored even when the plan is refused. The S3 decision behaves differently:
    // its refusal leaves the plan untouched.
    EXPECT_EQ(over["quotas"]["reads"][0]["status"], "exceeded");

    // The same plan under quota=skip: shown, not refused.
    json skipped = over;
    // The copy already holds the refused readings. The second check replaces them and now
    // succeeds, because the override changes the verdict and not the arithmetic: the quota is
    // still marked as exceeded.
    skipped["overrides"]["quota"] = "skip";
    ASSERT_TRUE(quota::read_and_check(skipped, cloud));
    const auto lines = quota::lines(skipped);
    ASSERT_TRUE(lines);
    // Six readings and one closing line that says the override was given.
    ASSERT_EQ(lines->size(), 7u);
    EXPECT_TRUE((*lines)[0].ends_with(" EXCEEDED, OVERRIDDEN (--override quota=skip)"));
    EXPECT_TRUE((*lines)[6].starts_with("quota: override quota=skip given: "));
    EXPECT_EQ(skipped["quotas"]["override"], "skip");
    EXPECT_TRUE(skipped["quotas"]["reads"][0].contains("raise"));
}

TEST(QuotaCheck, LinesAndMarkdown) {
    MemoryProvider cloud;
    // With the instance quota unreadable there is no limit to compare with, so the plan passes and
    // the line gives the provider's error instead of figures.
    cloud.fail("quota",
               apply::provider::unavailable("this provider reads no service quota (ec2 "
                                            "L-1216C47A not read: nothing)"),
               apply::resources::Kind::instance);
    json plan = plan_with(
        json::array({resource("box", "instance", {{"sku", "m7i.xlarge"}, {"root_volume_gb", 64}}),
                     resource("data", "data-volume", {{"size_gb", 200}}),
                     resource("gpu", "instance", {{"sku", "c7g.metal"}})}));
    ASSERT_TRUE(quota::read_and_check(plan, cloud));
    const auto lines = quota::lines(plan).value();
    EXPECT_EQ(lines[0], "quota: L-1216C47A NOT READ (provider unavailable: this provider reads no "
                        "service quota (ec2 L-1216C47A not read: nothing))");
    // The uncountable type is recorded even though the quota itself could not be read.
    EXPECT_EQ(plan["quotas"]["reads"][0]["unknown"], json::array({"gpu (c7g.metal)"}));
    // 64 and 200 GiB make 264, and 264/1024 is 0.2578125, printed as 0.258.
    EXPECT_TRUE(lines[4].ends_with("plan asks 0.258")) << lines[4];
    // A reading with missing fields still makes a line: absent texts become `?` and absent numbers
    // 0.
    EXPECT_EQ(quota::line_of(json{{"status", "ok"}}), "quota: ? ? (?) = 0 in use 0 plan asks 0");
    EXPECT_EQ(quota::line_of(json{{"status", "ok"}, {"unknown", {"a (x)", "b (y)"}}}),
              "quota: ? ? (?) = 0 in use 0 plan asks 0 (+ 2 instance type(s) of unknown vCPU "
              "count: a (x), b (y))");
    const std::string md = quota::render_md(plan);
    EXPECT_TRUE(md.starts_with("\nService quotas read in eu-west-1 before this plan was written "
                               "(applied, in use, what this plan asks):\n\n- `quota: "));
    // The quota section has to appear in plan.md exactly as `render_md` returns it, so the two
    // cannot drift apart.
    EXPECT_NE(apply::render_plan_md(plan).find(md), std::string::npos);
    // A plan whose quotas were never read gives an empty section, so plan.md simply leaves it out,
    // while `lines` reports an error for the same plan.
    EXPECT_EQ(quota::render_md(json::object()), "");
    EXPECT_FALSE(quota::lines(json::object()));
}

// The order matters: tests reach the endpoint as `resources[1]`, and the bucket's name is quoted
// in the lines for a new and for a refused endpoint.
json endpoint_plan(json endpoint_params = {{"service_name", "com.amazonaws.eu-west-1.s3"},
                                           {"vpc_id", "vpc-1"}}) {
    return plan_with(json::array({resource("bucket", "bucket", {{"name", "zizizoz-lake"}}),
                                  resource("s3-endpoint", "s3-endpoint", endpoint_params)}));
}

// Builds the reading of an endpoint that already routes S3. Without an owner the install tag is
// missing altogether, and without a policy the provider reported none; the decision treats these
// two absences very differently.
json found_endpoint(std::optional<std::string> owner, std::optional<std::string> policy) {
    apply::resources::Tags tags = {{"Name", "theirs"}};
    if (owner) {
        tags["dizazuzaviru:install"] = *owner;
    }
    return s3::reading("vpce-1", "vpc-1", "rtb-1", "com.amazonaws.eu-west-1.s3", tags, policy);
}

TEST(S3Endpoint, PolicyAllowsAll) {
    // No policy at all counts as the default that allows everything. A policy that is present must
    // have an Allow statement with `*` as both action and resource and no condition, and even an
    // empty `Condition` disqualifies it. A single statement object or a list of actions containing
    // `*` is accepted, `s3:*` is too narrow, and text that does not parse counts as not allowing.
    const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
        {std::nullopt, true},
        {"not json", false},
        {R"({"Statement": []})", false},
        {R"({"Statement": {"Effect": "Allow", "Action": "*", "Resource": "*"}})", true},
        {R"({"Statement": [{"Effect": "Allow", "Action": ["s3:GetObject", "*"], "Resource": "*"}]})",
         true},
        {R"({"Statement": [{"Effect": "Allow", "Action": "*", "Resource": "*", "Condition": {}}]})",
         false},
        {R"({"Statement": [{"Effect": "Deny", "Action": "*", "Resource": "*"}]})", false},
        {R"({"Statement": [{"Effect": "Allow", "Action": "s3:*", "Resource": "*"}]})", false},
        {R"({"Statement": "x"})", false},
    };
    for (const auto& [policy, want] : cases) {
        EXPECT_EQ(s3::policy_allows_all(policy), want) << policy.value_or("(none)");
    }
}

TEST(S3Endpoint, NewAdoptedNotReadOrRefused) {
    {
        SCOPED_TRACE("no endpoint on the route table");
        MemoryProvider cloud;
        json plan = endpoint_plan();
        ASSERT_TRUE(s3::read_and_decide(plan, cloud));
        EXPECT_EQ(plan["s3_endpoint"],
                  json({{"line", "s3-endpoint: NEW (no S3 gateway endpoint for zizizoz-lake on the "
                                 "route table; this install creates its own)"},
                        {"service_name", "com.amazonaws.eu-west-1.s3"},
                        {"status", "new"},
                        {"vpc_id", "vpc-1"}}));
        // Without `adopt` the step stays an ordinary creation, in line with the NEW status.
        EXPECT_FALSE(plan["resources"][1].contains("adopt"));
        EXPECT_NE(apply::render_plan_md(plan).find("\n- `s3-endpoint: NEW (no S3"),
                  std::string::npos);
    }
    {
        SCOPED_TRACE("an owned endpoint without a policy is shared as it stands");
        MemoryProvider cloud;
        // The owner differs from the plan's own install `zizizoz-ab12cd`, so this is another
        // install's endpoint; its tag names the owner and the absent policy admits every bucket,
        // which together permit sharing.
        cloud.set_s3_gateway(found_endpoint("zizizoz-ffffff", std::nullopt));
        json plan = endpoint_plan();
        ASSERT_TRUE(s3::read_and_decide(plan, cloud));
        EXPECT_EQ(plan["s3_endpoint"]["status"], "adopted");
        EXPECT_EQ(s3::line(plan), "s3-endpoint: ADOPTED vpce-1 (owner zizizoz-ffffff) on rtb-1");
        const auto& adopt = plan["resources"][1]["adopt"];
        // The mark matters beyond this plan: as the note below says, a shared endpoint is never
        // re-tagged or deleted by this install.
        EXPECT_EQ(adopt["shared"], true);
        EXPECT_EQ(adopt["provider_id"], "vpce-1");
        EXPECT_EQ(adopt["owner_tag"], "dizazuzaviru:install=zizizoz-ffffff");
        EXPECT_EQ(adopt["from_install"], "zizizoz-ffffff");
        EXPECT_EQ(adopt["note"], "one S3 gateway route per VPC route table: zizizoz-ab12cd uses "
                                 "zizizoz-ffffff's endpoint as it stands; probed by id, never "
                                 "re-tagged, never deleted by this install");
        // Decided once: a step that already adopts is not read again.
        cloud.set_s3_gateway(std::nullopt);
        // The provider now has no endpoint, so a second reading would turn the decision into NEW.
        // An unchanged plan proves that the earlier adoption was kept.
        const json before = plan;
        ASSERT_TRUE(s3::read_and_decide(plan, cloud));
        EXPECT_EQ(plan, before);
    }
    {
        SCOPED_TRACE("a route table that cannot be read");
        MemoryProvider cloud;
        cloud.fail("s3-gateway-on-route-table", "access denied");
        json plan = endpoint_plan({{"service_name", "svc"}, {"vpc_id", ""}});
        // Failing to read the route table does not stop the plan; it is recorded as `not-read`
        // with the provider's error in the line.
        ASSERT_TRUE(s3::read_and_decide(plan, cloud));
        EXPECT_EQ(plan["s3_endpoint"]["status"], "not-read");
        EXPECT_EQ(plan["s3_endpoint"]["vpc_id"], nullptr);
        EXPECT_EQ(plan["s3_endpoint"]["line"],
                  "s3-endpoint: NOT READ (s3-gateway-on-route-table s3-endpoint: access denied)");
    }
    // Each row gives the owner, the policy, the short line and the full message. The first
    // endpoint has no owner tag, so it cannot be adopted even though its missing policy would
    // allow everything. The second names its owner, but its policy has a condition and might shut
    // out this install's bucket.
    const std::vector<std::tuple<std::optional<std::string>, std::optional<std::string>,
                                 std::string, std::string>>
        refusals = {
            {std::nullopt, std::nullopt,
             "s3-endpoint: REFUSED vpce-1 on rtb-1 (owner none: no dizazuzaviru:install tag)",
             "refused: the VPC's route table rtb-1 already routes S3 through vpce-1, another "
             "install's (no dizazuzaviru:install tag); it carries no dizazuzaviru:install tag, so "
             "this engine cannot name its owner or adopt it exactly; remove the endpoint, or plan "
             "this install into another VPC (parameters.vpc_id); nothing was created"},
            {"zizizoz-ffffff",
             R"({"Statement": [{"Effect": "Allow", "Action": "*", "Resource": "*", "Condition": {"a": 1}}]})",
             "s3-endpoint: REFUSED vpce-1 on rtb-1 (owner zizizoz-ffffff)",
             "refused: the VPC's route table rtb-1 already routes S3 through vpce-1, another "
             "install's (zizizoz-ffffff); its policy is not the default allow-all, so this "
             "install's bucket zizizoz-lake may be excluded by it; this engine adopts an endpoint "
             "only as it stands; widen the endpoint's policy to admit the bucket, or plan this "
             "install into another VPC (parameters.vpc_id); nothing was created"},
        };
    for (const auto& [owner, policy, summary, reason] : refusals) {
        SCOPED_TRACE(summary);
        MemoryProvider cloud;
        cloud.set_s3_gateway(found_endpoint(owner, policy));
        json plan = endpoint_plan();
        // The copy shows that a refusal is decided before anything is written: neither
        // `s3_endpoint` nor `adopt` may be left behind.
        const json before = plan;
        auto refused = s3::read_and_decide(plan, cloud);
        ASSERT_FALSE(refused);
        // This refusal arrives as `Detail`, not as the `Refused` of the quota check, with the
        // short line in `endpoint_line` and the full explanation as the message.
        const auto* d = std::get_if<error::Error::Detail>(&refused.error().value());
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->endpoint_line, summary);
        EXPECT_EQ(refused.error().message(), reason);
        EXPECT_EQ(plan, before);
    }
}

TEST(S3Endpoint, PlansThatAreNotRead) {
    MemoryProvider cloud;
    // Three plans give nothing to read: one for another provider, one without an endpoint resource
    // and one whose endpoint is already adopted.
    json azure = endpoint_plan();
    azure["provider"] = "azure";
    json without = plan_with(json::array({resource("bucket", "bucket", {{"name", "b"}})}));
    json adopted = endpoint_plan();
    adopted["resources"][1]["adopt"] = {{"provider_id", "vpce-9"}, {"shared", true}};
    // The loop goes over pointers because `read_and_decide` may change its plan, and a braced list
    // of the plans themselves would hold only constant copies.
    for (json* plan : {&azure, &without, &adopted}) {
        const json before = *plan;
        ASSERT_TRUE(s3::read_and_decide(*plan, cloud));
        EXPECT_EQ(*plan, before);
    }
    // The unchanged plans show that nothing was decided; the empty call list shows that the
    // provider was not even asked.
    EXPECT_TRUE(cloud.calls().empty());
}

} // namespace
} // namespace dizazuzaviru::testkit::plan_readings_test
