// The AWS provider's deletes and quota readings against scripted loopback replies: the bounded
// retries and waits, the bucket emptied page by page, the failures each branch reports, and the
// quota value's fallbacks, regions and usage counts.

#include "live_aws/live_aws.hpp"
#include "provider/quota.hpp"
#include "support/http_fake.hpp"
#include "support/peers.hpp"
#include "support/tempdir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::live_aws::removal_test {
namespace {

using nlohmann::json;
using resources::Kind;
using testkit::HttpFake;

// The action name is placed in both the opening and closing tag, so the two cannot differ. The
// inner text goes in unescaped and must already be well-formed XML; an empty inner leaves a reply
// with only its request id.
std::string ec2_reply(std::string_view action, std::string_view inner) {
    return fmt::format("<{0}Response xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\">"
                       "<requestId>r-1</requestId>{1}</{0}Response>",
                       action, inner);
}

// One entry for a route's reply list, not a route. EC2 reports refusals by the code in the body,
// so every refusal here shares status 400 and only the code tells a busy resource from a missing
// or forbidden one.
json ec2_error(std::string_view code) {
    return {{"status", 400},
            {"body", fmt::format("<Response><Errors><Error><Code>{}</Code><Message>m</Message>"
                                 "</Error></Errors><RequestID>e-1</RequestID></Response>",
                                 code)}};
}

// The "&" after the action makes the match end at the whole name, so a longer action with the same
// beginning does not match. Replies are served in order, one with "times" serves that many
// requests, and the last one keeps answering once the others are used up.
json ec2_route(std::string_view action, json replies) {
    return {{"body_contains", fmt::format("Action={}&", action)}, {"replies", std::move(replies)}};
}

// The reply holds the instance i-1 whatever id was asked for, so a test using it should delete
// i-1.
std::string instances_in(std::string_view state) {
    return ec2_reply("DescribeInstances",
                     fmt::format("<reservationSet><item><instancesSet><item><instanceId>i-1"
                                 "</instanceId><instanceState><name>{}</name></instanceState>"
                                 "</item></instancesSet></item></reservationSet>",
                                 state));
}

// A ListObjectVersions page of `versions` versions and `markers` delete markers.
std::string versions_page(int first, int versions, int markers) {
    // The page carries no truncation flag and no next-key marker; all it tells is its entries.
    // Version keys start at `first` so that successive pages differ, while delete markers are
    // numbered from 0 on every page, so two pages with markers would repeat their keys.
    std::string out = "<ListVersionsResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
    for (int i = 0; i < versions; ++i) {
        out += fmt::format("<Version><Key>k{}</Key><VersionId>v{}</VersionId></Version>", first + i,
                           first + i);
    }
    for (int i = 0; i < markers; ++i) {
        out += fmt::format("<DeleteMarker><Key>m{}</Key><VersionId>d{}</VersionId></DeleteMarker>",
                           i, i);
    }
    return out + "</ListVersionsResult>";
}

// The search moves on by one character after a match, so overlapping matches count too: "aa" is
// found twice in "aaa". The tag counted in these tests cannot overlap itself.
std::size_t count_of(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// Each test scripts its own loopback fake, points a provider at it and judges the deletes by the
// returned error, the requests the fake recorded and the sleeps the clock recorded. The directory
// and clock are fixture members, so they outlive the providers that tests hold as locals.
class AwsRemoval : public testing::Test {
protected:
    // The scripted replies stand in for AWS here, so neither moto nor boto3 is asked for.
    void SetUp() override { DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3); }

    // Given to the provider as HOME, so that AWS settings in the home of whoever runs the tests
    // play no part.
    testkit::TempDir home;
    // Shared by all providers of one test, so its list of sleeps grows across them; a test with
    // several providers has to compare counts before and after a call.
    clock::TestClock clock;

    // The fake has to outlive the provider returned. A null pointer comes back when the provider
    // could not be made, so callers assert on it before use.
    std::unique_ptr<LiveAws> provider(const HttpFake& fake, std::string region = "us-east-1") {
        // The provider gets this map as its environment, not the process's own. The region ends up
        // in the signature of its requests, which the quota test reads back, and the instance
        // metadata service is switched off so that it is not consulted for credentials.
        const std::map<std::string, std::string> env = {
            {"AWS_ENDPOINT_URL", fake.url("")},
            {"AWS_ACCESS_KEY_ID", "AKIAFAKEKEY000000000"},
            {"AWS_SECRET_ACCESS_KEY", "fake-secret-key-never-real"},
            {"AWS_EC2_METADATA_DISABLED", "true"},
            {"AWS_REGION", region},
            {"HOME", home.path().string()}};
        // Without jitter the waits are the same on every run, which the exact sleep counts rely
        // on.
        auto made = LiveAws::make("zizizoz-1a2b3c", clock, env::from_map(env),
                                  Options{.jitter = [] { return 0.0; }});
        // An ASSERT macro returns without a value and cannot be used in a function that returns
        // one, so the failure is recorded here and null is returned below.
        EXPECT_TRUE(made) << made.error().text();
        return made ? std::move(*made) : nullptr;
    }

    // The fake records all actions in one list; this picks out one by its body. Pass the action
    // with its trailing "&", as the routes do.
    static std::size_t requests_with(const HttpFake& fake, std::string_view text) {
        std::size_t n = 0;
        for (const auto& request : fake.requests()) {
            n += std::string(request["body"]).find(text) != std::string::npos ? 1 : 0;
        }
        return n;
    }
};

// Both kinds can be held for a while by something still being removed, each with its own busy
// code, and both must follow the same rule: 60 attempts at 5 s make the 300 s named in the error.
TEST_F(AwsRemoval, RetriedDeletesStopAtSixtyAttemptsFiveSecondsApart) {
    struct Case {
        Kind kind;
        std::string action;
        std::string busy;
    };
    const Case cases[] = {{Kind::security_group, "DeleteSecurityGroup", "DependencyViolation"},
                          {Kind::data_volume, "DeleteVolume", "VolumeInUse"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        // Busy for ever: sixty attempts, then the unavailable failure that ends a teardown.
        {
            // The single reply has no "times", so it answers all sixty requests.
            HttpFake fake(json{{"routes", {ec2_route(c.action, {ec2_error(c.busy)})}}});
            auto aws = provider(fake);
            ASSERT_TRUE(aws);
            const auto busy = aws->delete_resource(c.kind, "x-1");
            ASSERT_FALSE(busy);
            EXPECT_EQ(busy.error().text(), "provider unavailable: still not settled after 300 s");
            EXPECT_EQ(fake.requests().size(), 60u);
        }
        // Busy twice, then gone: success after the third attempt.
        {
            // A missing resource counts as deleted. The security group's not-found code is
            // scripted for the volume as well, and both kinds must accept it.
            HttpFake fake(json{
                {"routes",
                 {ec2_route(c.action,
                            {{{"times", 2}, {"status", 400}, {"body", ec2_error(c.busy)["body"]}},
                             ec2_error("InvalidGroup.NotFound")})}}});
            auto aws = provider(fake);
            ASSERT_TRUE(aws);
            // The sixty busy attempts above used the same clock, so only the difference belongs to
            // this delete: three attempts with two waits between them.
            const auto before = clock.sleeps().size();
            EXPECT_TRUE(aws->delete_resource(c.kind, "x-1"));
            EXPECT_EQ(fake.requests().size(), 3u);
            EXPECT_EQ(clock.sleeps().size() - before, 2u);
        }
        // Any other refusal is the call's failure at once.
        {
            // A permission refusal will not pass with time, so a single request is expected and no
            // retry.
            HttpFake fake(
                json{{"routes", {ec2_route(c.action, {ec2_error("UnauthorizedOperation")})}}});
            auto aws = provider(fake);
            ASSERT_TRUE(aws);
            const auto refused = aws->delete_resource(c.kind, "x-1");
            ASSERT_FALSE(refused);
            // Only the beginning is compared: the call, then the kind.
            EXPECT_TRUE(refused.error().text().starts_with(
                fmt::format("{} {}: ", c.action, resources::to_text(c.kind))))
                << refused.error().text();
            EXPECT_EQ(fake.requests().size(), 1u);
        }
    }
}

// The instance never reports "stopped", so the wait for the stop has to give up and terminate it
// anyway. The first 48 polls see "stopping"; the 49th, after the terminate, sees "terminated".
TEST_F(AwsRemoval, AnInstanceThatDoesNotStopIsTerminatedAfterFortyEightPolls) {
    HttpFake fake(json{
        {"routes",
         {ec2_route("StopInstances", {{{"body", ec2_reply("StopInstances", "")}}}),
          ec2_route("DescribeInstances", {{{"times", 48}, {"body", instances_in("stopping")}},
                                          {{"body", instances_in("terminated")}}}),
          ec2_route("TerminateInstances", {{{"body", ec2_reply("TerminateInstances", "")}}})}}});
    auto aws = provider(fake);
    ASSERT_TRUE(aws);
    ASSERT_TRUE(aws->delete_resource(Kind::instance, "i-1"));
    EXPECT_EQ(requests_with(fake, "Action=DescribeInstances&"), 49u);
    EXPECT_EQ(requests_with(fake, "Action=TerminateInstances&"), 1u);
    // There are 49 polls but 48 sleeps, because the poll that finds the instance terminated needs
    // no wait after it.
    EXPECT_EQ(clock.sleeps().size(), 48u);

    // A stop that is refused is not reported and not waited for; a terminate of an instance
    // EC2 no longer knows is the instance gone.
    HttpFake refused(
        json{{"routes",
              {ec2_route("StopInstances", {ec2_error("IncorrectInstanceState")}),
               ec2_route("TerminateInstances", {ec2_error("InvalidInstanceID.NotFound")})}}});
    auto other = provider(refused);
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->delete_resource(Kind::instance, "i-2"));
    // One stop and one terminate. This fake has no DescribeInstances route, and the count shows
    // that no poll was sent in either wait.
    EXPECT_EQ(refused.requests().size(), 2u);
}

// S3 takes at most 1000 keys in one DeleteObjects request and refuses to delete a bucket that
// still holds versions or delete markers, so both the batch size and the order matter.
TEST_F(AwsRemoval, AVersionedBucketIsEmptiedAThousandAtATimeBeforeItGoes) {
    const auto bucket_path = "/zizizoz-b";
    // The four listings are served in turn, the last one empty. The final delete is refused on
    // purpose: the failure text is where the number of removed versions can be seen.
    HttpFake fake(json{
        {"routes",
         {{{"method", "GET"},
           {"path", bucket_path},
           {"query_contains", "versions"},
           {"replies",
            {{{"body", versions_page(0, 1000, 0)}},
             {{"body", versions_page(1000, 1000, 0)}},
             {{"body", versions_page(2000, 500, 10)}},
             {{"body", versions_page(0, 0, 0)}}}}},
          {{"method", "POST"},
           {"path", bucket_path},
           {"replies", {{{"body", "<DeleteResult></DeleteResult>"}}}}},
          {{"method", "DELETE"},
           {"path", bucket_path},
           {"replies",
            {{{"status", 409},
              {"body",
               "<Error><Code>BucketNotEmpty</Code><Message>not empty</Message></Error>"}}}}}}}});
    auto aws = provider(fake);
    ASSERT_TRUE(aws);
    const auto deleted = aws->delete_resource(Kind::bucket, "zizizoz-b");
    ASSERT_FALSE(deleted);
    // Delete markers are counted as versions: 1000 + 1000 + 500 + 10 = 2510.
    EXPECT_TRUE(
        deleted.error().text().starts_with("DeleteBucket bucket: after 2510 version(s) removed: "))
        << deleted.error().text();
    std::vector<std::size_t> batches;
    // The batches are read from the recorded bodies, one "<Object>" for each key. The recorded
    // path includes the query, which is how the "delete" subresource is recognised, as the
    // bucket's name does not contain that word.
    for (const auto& request : fake.requests()) {
        if (request["method"] == "POST") {
            batches.push_back(count_of(request["body"], "<Object>"));
            EXPECT_FALSE(std::string(request["headers"].value("content-md5", "")).empty());
            EXPECT_NE(std::string(request["path"]).find("delete"), std::string::npos);
        }
    }
    // The third batch mixes the last 500 versions with the 10 delete markers.
    EXPECT_EQ(batches, (std::vector<std::size_t>{1000, 1000, 510}));
    EXPECT_EQ(fake.requests().back()["method"], "DELETE");
}

// These calls answer with success as a whole and list refusals inside the body, so the provider
// must look there and not only at the status.
TEST_F(AwsRemoval, TheFirstRefusedObjectOrEndpointIsNamed) {
    // The first object error has no key and the second no code, to show which one is reported and
    // what fills a gap. The three endpoint replies are used up in order by the three endpoint
    // deletes below, so those must keep their order.
    HttpFake fake(json{
        {"routes",
         {{{"method", "GET"},
           {"query_contains", "versions"},
           {"replies", {{{"body", versions_page(0, 2, 0)}}}}},
          {{"method", "POST"},
           {"path_prefix", "/zizizoz-"},
           {"replies",
            {{{"body", "<DeleteResult><Error><VersionId>v0</VersionId><Code>AccessDenied</Code>"
                       "<Message>Access Denied</Message></Error><Error><Key>k1</Key></Error>"
                       "</DeleteResult>"}}}}},
          ec2_route("DeleteVpcEndpoints",
                    {{{"body", ec2_reply("DeleteVpcEndpoints",
                                         "<unsuccessful><item><error><code>"
                                         "InvalidVpcEndpoint.NotFound</code><message>gone"
                                         "</message></error></item></unsuccessful>")}},
                     {{"body", ec2_reply("DeleteVpcEndpoints",
                                         "<unsuccessful><item><error><code>"
                                         "OperationNotPermitted</code><message>not yours"
                                         "</message></error></item></unsuccessful>")}},
                     {{"body", ec2_reply("DeleteVpcEndpoints",
                                         "<unsuccessful><item><resourceId>vpce-1</resourceId>"
                                         "</item></unsuccessful>")}}})}}});
    auto aws = provider(fake);
    ASSERT_TRUE(aws);
    const auto objects = aws->delete_resource(Kind::bucket, "zizizoz-b");
    ASSERT_FALSE(objects);
    // The "?" takes the place of the absent key. The second error, k1, is not mentioned.
    EXPECT_EQ(objects.error().text(), "DeleteObjects bucket: ? v0: AccessDenied Access Denied");
    // A not-found code inside the list means the endpoint is already gone, which is success.
    EXPECT_TRUE(aws->delete_resource(Kind::s3_endpoint, "vpce-1"));
    const auto refused = aws->delete_resource(Kind::s3_endpoint, "vpce-1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "DeleteVpcEndpoints s3-endpoint: OperationNotPermitted: not yours");
    const auto no_code = aws->delete_resource(Kind::s3_endpoint, "vpce-1");
    ASSERT_FALSE(no_code);
    // An item without an error element is still a failure: the code becomes "?" and the message
    // stays empty, hence the text ending in a colon and a space.
    EXPECT_EQ(no_code.error().text(), "DeleteVpcEndpoints s3-endpoint: ?: ");
}

// No route is scripted, and the one check at the end covers every call above it: success alone
// would not show that nothing was sent.
TEST_F(AwsRemoval, KindsWithoutACloudObjectAndIdsWithoutTheirPartsSendNothing) {
    HttpFake fake(json{{"routes", json::array()}});
    auto aws = provider(fake);
    ASSERT_TRUE(aws);
    for (const Kind kind : {Kind::box_ready, Kind::certificate_issued, Kind::post_install,
                            Kind::overlay_user_data, Kind::bucket_copy}) {
        EXPECT_TRUE(aws->delete_resource(kind, "anything"));
    }
    // These two kinds need a second part in their id, the other side of the link; with only the
    // volume or the address there is nothing to detach, and the call succeeds.
    EXPECT_TRUE(aws->delete_resource(Kind::volume_attachment, "vol-1"));
    EXPECT_TRUE(aws->delete_resource(Kind::address_association, "eipalloc-1"));
    // Releasing a bucket or a role with just the install tag given is likewise a success without a
    // request.
    EXPECT_TRUE(aws->release(Kind::bucket, "zizizoz-b", {{"dizazuzaviru:install", "x"}}));
    EXPECT_TRUE(aws->release(Kind::iam_role, "r", {{"dizazuzaviru:install", "x"}}));
    EXPECT_TRUE(fake.requests().empty());
}

// Two rows are read, one regional and one of Route 53, to compare the limit, the usage, the
// quota's name and the region each request was signed for.
TEST_F(AwsRemoval, AQuotaIsReadInItsServicesRegionAndFallsBackToTheAwsDefault) {
    const json quota_value = {{"Quota", {{"QuotaName", "Running instances"}, {"Value", 64}}}};
    const json no_value = {{"Quota", {{"QuotaName", "Running instances"}}}};
    const json fallback = {{"Quota", {{"QuotaName", "Default name"}, {"Value", 32}}}};
    // An empty `next` leaves the token element out altogether, which ends the paging.
    const auto page = [](std::string_view inner, std::string_view next) {
        return ec2_reply("DescribeInstances",
                         fmt::format("<reservationSet><item><instancesSet>{}</instancesSet></item>"
                                     "</reservationSet>{}",
                                     inner,
                                     next.empty()
                                         ? std::string()
                                         : fmt::format("<nextToken>{}</nextToken>", next)));
    };
    // `cpu` is either a whole cpuOptions element or empty; when empty, the count has to come from
    // the instance type.
    const auto instance = [](std::string_view type, std::string_view cpu) {
        return fmt::format("<item><instanceId>i</instanceId><instanceType>{}</instanceType>{}"
                           "</item>",
                           type, cpu);
    };
    // The quota replies are taken in order across both reads: the first has no value, so the
    // second, the default, is fetched for the same row; the third answers the other row.
    HttpFake fake(
        json{{"routes",
              {{{"body_contains", "QuotaCode"},
                {"replies", {{{"json", no_value}}, {{"json", fallback}}, {{"json", quota_value}}}}},
               ec2_route("DescribeInstances",
                         {{{"body", page(instance("m5.large", "<cpuOptions><coreCount>4</coreCount>"
                                                              "<threadsPerCore>2</threadsPerCore>"
                                                              "</cpuOptions>")
                                             + instance("g5.xlarge", ""),
                                         "page-2")}},
                          {{"body", page(instance("c5.2xlarge", "") + instance("t2.micro", "")
                                             + instance("x-odd", ""),
                                         "")}}})}}});
    auto aws = provider(fake, "eu-west-1");
    ASSERT_TRUE(aws);
    const auto& rows = quota::quota_table();
    const auto vcpus = aws->quota(rows[0], "ignored");
    ASSERT_TRUE(vcpus) << vcpus.error().text();
    // The limit and name are the default's. The usage is 17: m5.large has 4 cores with 2 threads,
    // 8; c5.2xlarge gives 8 and t2.micro 1; g5.xlarge and the unreadable x-odd add nothing. Its
    // cpuOptions decide for m5.large, not its size.
    EXPECT_EQ(*vcpus, (provider::QuotaReading{32, 17, "Default name"}));
    const auto zones_shared = aws->quota(rows[2], "ignored");
    ASSERT_TRUE(zones_shared) << zones_shared.error().text();
    EXPECT_EQ(*zones_shared, (provider::QuotaReading{64, 0, "Running instances"}));
    const auto requests = fake.requests();
    // In order: the quota, its default, two pages of instances, then the second row's quota. The
    // indexes below depend on this order.
    ASSERT_EQ(requests.size(), 5u);
    // The ec2 row is read in the provider's region, the route53 row in us-east-1; the second
    // page of instances is asked for by the first page's token.
    const auto scope = [&](std::size_t i) {
        return std::string(requests[i]["headers"]["authorization"]);
    };
    EXPECT_NE(scope(0).find("/eu-west-1/servicequotas/"), std::string::npos) << scope(0);
    EXPECT_NE(scope(1).find("/eu-west-1/servicequotas/"), std::string::npos) << scope(1);
    EXPECT_NE(std::string(requests[3]["body"]).find("NextToken=page-2"), std::string::npos);
    EXPECT_NE(scope(4).find("/us-east-1/servicequotas/"), std::string::npos) << scope(4);
    // The second row had a value, so its last request is still the plain quota read and no default
    // was asked for.
    EXPECT_EQ(std::string(requests[4]["headers"]["x-amz-target"]),
              "ServiceQuotasV20190624.GetServiceQuota");
}

// Three reads use four replies in order, since only the last read goes on to the default.
TEST_F(AwsRemoval, AQuotaThatCannotBeReadIsTheCallsFailureWithItsCode) {
    HttpFake fake(
        json{{"routes",
              {{{"body_contains", "QuotaCode"},
                {"replies",
                 {{{"status", 400},
                   {"headers", {{"x-amzn-errortype", "AccessDeniedException"}}},
                   {"json", {{"__type", "AccessDeniedException"}, {"message", "no"}}}},
                  {{"json", json::object()}},
                  {{"status", 400},
                   {"headers", {{"x-amzn-errortype", "NoSuchResourceException"}}},
                   {"json", {{"__type", "NoSuchResourceException"}, {"message", "none"}}}},
                  {{"json", {{"Quota", {{"QuotaName", "n"}}}}}}}}}}}});
    auto aws = provider(fake);
    ASSERT_TRUE(aws);
    const auto& rows = quota::quota_table();
    const auto denied = aws->quota(rows[1], "us-east-1");
    ASSERT_FALSE(denied);
    // The failure names the call, the row and the quota's code, and the service's error code stays
    // available separately through `code()`.
    EXPECT_TRUE(denied.error().text().starts_with("GetServiceQuota elastic-ip: L-0263D0A3: "))
        << denied.error().text();
    EXPECT_EQ(denied.error().code(), "AccessDeniedException");
    // Checked before the next read, as the list keeps growing. One request means that a denied
    // read is neither retried nor replaced by the default.
    EXPECT_EQ(fake.requests().size(), 1u);
    // A successful reply without a "Quota" object is a failure too, not a limit of zero.
    const auto empty = aws->quota(rows[1], "us-east-1");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().text(),
              "GetServiceQuota elastic-ip: L-0263D0A3: the reply carries no quota");
    // An unknown quota leads to the default, which here has a name but no value. Nothing is left
    // to fall back on, so the error names the second call.
    const auto no_default = aws->quota(rows[5], "us-east-1");
    ASSERT_FALSE(no_default);
    EXPECT_EQ(no_default.error().text(),
              "GetAWSDefaultServiceQuota bucket: L-DC2B2D3D: the default quota carries no value");
}

} // namespace
} // namespace dizazuzaviru::apply::live_aws::removal_test
