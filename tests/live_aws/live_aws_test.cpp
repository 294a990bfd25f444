// The AWS provider against scripted loopback replies: set-up, clients, failures of every protocol,
// instance operations, boot diagnostics, waits and the create frame.

#include "live_aws/live_aws.hpp"
#include "provider/standing.hpp"
#include "resources/steps.hpp"
#include "support/http_fake.hpp"
#include "support/peers.hpp"
#include "support/tempdir.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

namespace dizazuzaviru::apply::live_aws::live_aws_test {
namespace {

using nlohmann::json;
using resources::Kind;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testkit::HttpFake;

// This attribute is spliced into the root element that ec2_reply builds. The error bodies from
// ec2_error and the IAM, S3 and Route 53 documents in most tests go without a namespace, so the
// tests cover reading elements both with and without one.
const std::string ec2_ns = "xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\"";

// Wraps a fragment in the envelope of a successful EC2 reply. The action gives the root its name
// at both ends: ec2_reply("StopInstances", "") yields a StopInstancesResponse that holds a request
// id and nothing else. The inner text goes in unescaped, so callers must pass well-formed XML,
// unless a broken document is what they want to test.
std::string ec2_reply(std::string_view action, std::string_view inner) {
    return fmt::format("<{0}Response {1}><requestId>r-1</requestId>{2}</{0}Response>", action,
                       ec2_ns, inner);
}

// The body of an EC2 refusal. The HTTP status is not part of it and must be set beside it in the
// route. The code decides how the provider takes the failure: InvalidInstanceID.NotFound can
// become an absent instance, while UnauthorizedOperation stays an error. The message is only
// carried into the text.
std::string ec2_error(std::string_view code, std::string_view message) {
    return fmt::format("<Response><Errors><Error><Code>{}</Code><Message>{}</Message></Error>"
                       "</Errors><RequestID>e-1</RequestID></Response>",
                       code, message);
}

// One instance's entry for status_set. The numeric state code is 16 whatever name is passed, so
// expectations such as "stopped" hold only if the provider reads the name. Empty strings for the
// two checks leave empty status elements, which boot_diagnostics reports as "no status yet".
std::string status_item(std::string_view id, std::string_view state, std::string_view system,
                        std::string_view instance) {
    return fmt::format("<item><instanceId>{}</instanceId><instanceState><code>16</code><name>{}"
                       "</name></instanceState><systemStatus><status>{}</status></systemStatus>"
                       "<instanceStatus><status>{}</status></instanceStatus></item>",
                       id, state, system, instance);
}

// With empty items this is still a successful reply, one that lists no instance. That differs from
// an InvalidInstanceID.NotFound error: boot_diagnostics takes the empty set as "instance gone" but
// fails on the error.
std::string status_set(std::string_view items) {
    return ec2_reply("DescribeInstanceStatus",
                     fmt::format("<instanceStatusSet>{}</instanceStatusSet>", items));
}

// One instance as DescribeInstances lists it. Further elements, such as addresses, placement or a
// tagSet, are passed as ready XML in extra and land beside the state. The numeric code is 16 here
// too, so only the name tells a running instance from a terminated one.
std::string instance_item(std::string_view id, std::string_view state,
                          std::string_view extra = "") {
    return fmt::format("<item><instanceId>{}</instanceId><instanceState><code>16</code><name>{}"
                       "</name></instanceState>{}</item>",
                       id, state, extra);
}

// Each argument becomes one reservation, and one argument may hold several instance items joined
// together or none. The arguments (i-1 + i-2 + i-3, i-4) give two reservations with four
// instances, and a first argument of "" gives a reservation the reader has to step over to reach
// the next.
std::string reservations(std::initializer_list<std::string> instance_lists) {
    std::string items;
    for (const auto& list : instance_lists) {
        items += fmt::format("<item><reservationId>r-1</reservationId><instancesSet>{}"
                             "</instancesSet></item>",
                             list);
    }
    return ec2_reply("DescribeInstances",
                     fmt::format("<reservationSet>{}</reservationSet>", items));
}

// Encodes console text the way GetConsoleOutput delivers it, with the standard alphabet and '='
// padding, so the provider's decoder is tested against an encoder of the test's own. Three bytes
// become four digits: "bo" is two bytes short of nothing but one, so it ends in padding as "Ym8=".
std::string base64(std::string_view bytes) {
    // A digit's position is its six-bit value. Each index below is masked with 63, so the
    // terminating zero byte at position 64 is never picked.
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // The bound is written as i + 2 < size and not as i < size - 2, because size is unsigned and
    // the subtraction would wrap for inputs of zero or one byte. The loop leaves zero, one or two
    // bytes for the padding branches.
    for (; i + 2 < bytes.size(); i += 3) {
        // Each byte is made unsigned before it is shifted. Where char is signed, a byte of 0x80 or
        // more would otherwise widen to a negative number and set bits that belong to its
        // neighbours.
        const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16)
                           | (static_cast<unsigned char>(bytes[i + 1]) << 8)
                           | static_cast<unsigned char>(bytes[i + 2]);
        out += {alphabet[(n >> 18) & 63], alphabet[(n >> 12) & 63], alphabet[(n >> 6) & 63],
                alphabet[n & 63]};
    }
    // One byte is left: its 8 bits are filled with zeros to 12, which make two digits, and two '='
    // complete the group. "b" is 0x62, giving the values 24 and 32, so "Yg==".
    if (i + 1 == bytes.size()) {
        const unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
        out += {alphabet[(n >> 18) & 63], alphabet[(n >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        // Two bytes are left: 16 bits are filled with zeros to 18, which make three digits and one
        // '='. An input whose length is a multiple of three, or an empty one, reaches neither
        // branch and gets no padding.
        const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16)
                           | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += {alphabet[(n >> 18) & 63], alphabet[(n >> 12) & 63], alphabet[(n >> 6) & 63], '='};
    }
    return out;
}

// Empty output leaves the output element out altogether, the form the provider reports as "no
// output yet". Other text is inserted as it stands and not encoded here, so a test can hand in
// base64(...) or something that cannot be decoded.
std::string console_reply(std::string_view output) {
    return ec2_reply("GetConsoleOutput",
                     output.empty()
                         ? std::string("<instanceId>i-1</instanceId>")
                         : fmt::format("<instanceId>i-1</instanceId><output>{}</output>", output));
}

// A route of the fake for one EC2 action.
json ec2_route(std::string_view action, json replies) {
    // The closing & ends the action's name, so a route for one action is not taken by another
    // whose name merely begins the same way. It relies on a further parameter following the
    // action, as Version does in the EC2 bodies. Several replies are served in turn, and the last
    // one repeats.
    return {{"body_contains", fmt::format("Action={}&", action)}, {"replies", std::move(replies)}};
}

// Every test runs with a fresh home directory and its own clock. A test scripts an HttpFake,
// builds a LiveAws on it through provider(), calls it, and then judges both the result and what
// the fake recorded. Settings travel in a map, so the environment of the process running the tests
// is not what the provider is given.
class AwsProvider : public testing::Test {
protected:
    // Runs ahead of the test body, so the need for python3 is settled before any fake is started.
    void SetUp() override { DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3); }

    // Serves as HOME for the provider, so shared AWS files are looked up here and not in the home
    // of whoever runs the tests. It is empty until a test writes into it.
    testkit::TempDir home;
    // Waits are taken on this clock and recorded in sleeps(), so back-off and settling can be
    // checked to the millisecond without real time passing. Limits on the HTTP transfer itself do
    // not run on it: the trickling test has to shorten its window.
    clock::TestClock clock;

    // The least a provider needs to talk to the fake: one endpoint for all services, static keys
    // so that requests can be signed, and a HOME with no AWS files in it. The metadata service is
    // switched off so that a credential lookup does not go out to it.
    std::map<std::string, std::string> env_for(const HttpFake& fake) const {
        return {{"AWS_ENDPOINT_URL", fake.url("")},
                {"AWS_ACCESS_KEY_ID", "AKIAFAKEKEY000000000"},
                {"AWS_SECRET_ACCESS_KEY", "fake-secret-key-never-real"},
                {"AWS_EC2_METADATA_DISABLED", "true"},
                {"HOME", home.path().string()}};
    }

    // Builds the provider a test works with. The jitter is fixed at 1.0, so back-off waits come
    // out as exact figures such as 1000 and 2000 ms. When building fails the failure is recorded
    // and null comes back, so callers assert the pointer before using it.
    std::unique_ptr<LiveAws> provider(const HttpFake& fake,
                                      std::map<std::string, std::string> extra = {},
                                      std::shared_ptr<Tcp> tcp = system_tcp()) {
        auto env = env_for(fake);
        for (auto& [key, value] : extra) {
            // Assignment lets a test replace a setting of env_for as well as add one. An insert
            // would keep the old value, and the test that sends AWS_ENDPOINT_URL elsewhere would
            // still reach the fake by it.
            env[key] = value;
        }
        auto made = LiveAws::make("zizizoz-1a2b3c", clock, env::from_map(env),
                                  Options{.jitter = [] { return 1.0; }, .tcp = std::move(tcp)});
        // An ASSERT would not compile here, since it returns without a value and this function has
        // one to return. The error is read only when the expectation fails, which is when there is
        // one.
        EXPECT_TRUE(made) << made.error().text();
        return made ? std::move(*made) : nullptr;
    }

    // Reduces each recorded request to one label, in the order sent, so a test can compare a whole
    // conversation with a list. Query-protocol calls give their Action, JSON calls their
    // x-amz-target, and REST calls the method and path with the query string, such as "PUT
    // /zizizoz-race?tagging".
    static std::vector<std::string> actions(const HttpFake& fake) {
        std::vector<std::string> out;
        for (const auto& request : fake.requests()) {
            const std::string body = request["body"];
            const auto start = body.find("Action=");
            if (start != std::string::npos) {
                // 7 is the length of "Action=". For "Action=StopInstances&Version=..." start is 0
                // and the & stands at 20, so 13 characters are taken: StopInstances. Without a
                // following & the count is huge and substr stops at the end of the body.
                out.push_back(body.substr(start + 7, body.find('&', start) - start - 7));
            } else if (request["headers"].contains("x-amz-target")) {
                out.push_back(request["headers"]["x-amz-target"]);
            } else {
                out.push_back(std::string(request["method"]) + " " + std::string(request["path"]));
            }
        }
        return out;
    }
};

// ---- set-up ----

TEST_F(AwsProvider, WithoutAnyCredentialNothingIsBuiltAndNothingSent) {
    // A fake without routes still records what reaches it, so the last check of the test can show
    // that neither the refusals nor the successful build sent anything.
    HttpFake fake(json{{"routes", json::array()}});
    const std::map<std::string, std::string> bare = {{"AWS_ENDPOINT_URL", fake.url("")},
                                                     {"AWS_EC2_METADATA_DISABLED", "true"},
                                                     {"HOME", home.path().string()}};
    // The second pass names a role. A role has to be assumed with other credentials, so naming one
    // does not count as a source, and the refusal must read the same as with nothing set.
    for (const auto& role : {std::string(), std::string("arn:aws:iam::123456789012:role/r")}) {
        auto env = bare;
        if (!role.empty()) {
            env["AWS_ROLE_ARN"] = role;
        }
        const auto built = live_provider("zizizoz-1a2b3c", clock, env::from_map(env));
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error().message(),
                  "no provider: provider unavailable: no credentials in the SDK chain (aws sso "
                  "login, a profile, or the environment); nothing was created or removed");
    }
    // A profile in the shared files is a source.
    home.write(".aws/credentials", "[default]\naws_access_key_id = AKIAFILE\n"
                                   "aws_secret_access_key = file-secret\n");
    // The settings are the same bare map that was refused above; only the file in HOME is new. It
    // is written after the loop because with it in place the refusals would not happen.
    EXPECT_TRUE(live_provider("zizizoz-1a2b3c", clock, env::from_map(bare)));
    EXPECT_TRUE(fake.requests().empty());
}

// Each client is called once and judged by two things in the recorded request: the path, which
// shows that the client used its own endpoint setting, and the credential scope of the signature,
// which shows the region and service it signed for.
TEST_F(AwsProvider, TenClientsEachReplaceableAndGlobalOnesSignedForUsEast1) {
    // Each service answers its operation's own reply.
    const std::vector<std::pair<std::string, std::string>> replies = {
        {"/ec2", "<DescribeRegionsResponse/>"},
        {"/dlm", R"({"Policies": []})"},
        {"/iam", "<ListRolesResponse/>"},
        {"/s3", "<ListAllMyBucketsResult/>"},
        {"/cloudwatch", "<GetMetricStatisticsResponse/>"},
        {"/route53", "<ListHostedZonesResponse/>"},
        {"/", "{}"},
    };
    json routes = json::array();
    // The routes keep the order of the list. The entry "/" is a prefix of every path, so it comes
    // last, where it answers the JSON services (ACM, SSM and Service Quotas) that have no entry of
    // their own.
    for (const auto& [prefix, body] : replies) {
        routes.push_back({{"path_prefix", prefix}, {"replies", {{{"body", body}}}}});
    }
    HttpFake fake(json{{"routes", routes}});
    // The general AWS_ENDPOINT_URL points away from the fake. A client that ignored its own
    // setting would therefore fail its call, and not pass by reaching the fake through the shared
    // address.
    const std::map<std::string, std::string> settings = {
        {"AWS_REGION", "eu-west-1"},
        {"AWS_ENDPOINT_URL_EC2", fake.url("/ec2")},
        {"AWS_ENDPOINT_URL_DLM", fake.url("/dlm")},
        {"AWS_ENDPOINT_URL_IAM", fake.url("/iam")},
        {"AWS_ENDPOINT_URL_S3", fake.url("/s3")},
        {"AWS_ENDPOINT_URL_CLOUDWATCH", fake.url("/cloudwatch")},
        {"AWS_ENDPOINT_URL_ROUTE_53", fake.url("/route53")},
        {"AWS_ENDPOINT_URL_ACM", fake.url("/acm")},
        {"AWS_ENDPOINT_URL_SSM", fake.url("/ssm")},
        {"AWS_ENDPOINT_URL_SERVICE_QUOTAS", fake.url("/quotas")},
        {"AWS_ENDPOINT_URL", "http://127.0.0.1:1"}};
    auto aws = provider(fake, settings);
    ASSERT_TRUE(aws);
    EXPECT_EQ(aws->region(), "eu-west-1");
    EXPECT_EQ(aws->cloud(), provider::Cloud::aws);
    const auto& c = aws->clients();
    // The client is held by reference into the provider, so aws must outlive the cases. The scope
    // is the region and signing name joined by a slash, and the signing name need not be the
    // service's usual one: CloudWatch signs as monitoring.
    struct Case {
        const Client& client;
        std::string operation;
        std::string path;
        std::string scope;
    };
    // IAM and Route 53 are global and sign for us-east-1 although the region is eu-west-1. The two
    // quota clients share one endpoint and differ only in the region they sign for, so the path
    // alone could not tell them apart.
    const Case cases[] = {
        {c.ec2, "DescribeRegions", "/ec2/", "eu-west-1/ec2"},
        {c.dlm, "GetLifecyclePolicies", "/dlm/", "eu-west-1/dlm"},
        {c.iam, "ListRoles", "/iam/", "us-east-1/iam"},
        {c.s3, "ListBuckets", "/s3/", "eu-west-1/s3"},
        {c.cloudwatch, "GetMetricStatistics", "/cloudwatch/", "eu-west-1/monitoring"},
        {c.route53, "ListHostedZones", "/route53/", "us-east-1/route53"},
        {c.acm, "ListTagsForCertificate", "/acm/", "eu-west-1/acm"},
        {c.ssm, "GetCommandInvocation", "/ssm/", "eu-west-1/ssm"},
        {c.quotas, "GetServiceQuota", "/quotas/", "eu-west-1/servicequotas"},
        {c.quotas_us_east_1, "GetServiceQuota", "/quotas/", "us-east-1/servicequotas"},
    };
    for (const auto& one : cases) {
        SCOPED_TRACE(one.path);
        const auto reply = aws->call(one.client, one.operation, aws_request::rest("GET", "/"));
        ASSERT_TRUE(reply) << reply.error().text();
    }
    const auto requests = fake.requests();
    // The calls were made one after another in the order of cases, so request i belongs to case i.
    // The sizes are asserted first because the loop indexes both.
    ASSERT_EQ(requests.size(), std::size(cases));
    for (std::size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(cases[i].path);
        EXPECT_EQ(requests[i]["path"], cases[i].path);
        const std::string authorization = requests[i]["headers"]["authorization"];
        // A Signature Version 4 credential reads key/date/region/service/aws4_request. The slash
        // in front and the fixed ending make the region and service match as whole parts, and the
        // date is left out because it changes from day to day.
        EXPECT_NE(authorization.find("/" + cases[i].scope + "/aws4_request"), std::string::npos)
            << authorization;
    }
}

TEST_F(AwsProvider, AnAssumedRoleSignsEveryCallUnderTheInstallsSessionName) {
    // The temporary credentials expire far in the future, so nothing in the test makes them due
    // for renewal. Their key id differs from the one in env_for, which is how the signature below
    // shows which set was used.
    const std::string assumed =
        "<AssumeRoleResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><AssumeRoleResult>"
        "<Credentials><AccessKeyId>ASIAROLEKEY</AccessKeyId><SecretAccessKey>role-secret"
        "</SecretAccessKey><SessionToken>role-token</SessionToken><Expiration>"
        "2099-01-01T00:00:00Z</Expiration></Credentials></AssumeRoleResult></AssumeRoleResponse>";
    HttpFake fake(
        json{{"routes",
              {{{"body_contains", "Action=AssumeRole&"}, {"replies", {{{"body", assumed}}}}},
               ec2_route("DescribeInstanceStatus", {{{"body", status_set("")}}})}}});
    auto aws = provider(fake, {{"AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/builder"}});
    ASSERT_TRUE(aws);
    ASSERT_TRUE(aws->role());
    EXPECT_EQ(aws->role()->session_name, "dizazuzaviru-zizizoz-1a2b3c");
    // The status set is empty, so the call succeeds with no state; only its success matters here.
    // This first call is also what triggers the role exchange: two requests are recorded, the
    // exchange and then the status read.
    ASSERT_TRUE(aws->instance_state("i-1"));
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string exchange = requests[0]["body"];
    EXPECT_NE(exchange.find("RoleSessionName=dizazuzaviru-zizizoz-1a2b3c"), std::string::npos);
    // The role's ARN travels in a form body, so each ':' appears as %3A and the '/' as %2F.
    EXPECT_NE(exchange.find("RoleArn=arn%3Aaws%3Aiam%3A%3A123456789012%3Arole%2Fbuilder"),
              std::string::npos)
        << exchange;
    const std::string signed_with = requests[1]["headers"]["authorization"];
    // The call is signed with the key id the exchange returned. The static keys of env_for serve
    // only to ask for the role.
    EXPECT_TRUE(signed_with.starts_with("AWS4-HMAC-SHA256 Credential=ASIAROLEKEY/")) << signed_with;

    // An empty AWS_ROLE_ARN counts as no role at all. The trickling test relies on this when it
    // sets the variable to "" for its case without a role.
    auto plain = provider(fake, {{"AWS_ROLE_ARN", ""}});
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->role());
}

// Every AWS request, the assumed role's STS exchange among them, is held to the bound of every
// cloud API request: a peer that trickles its reply a byte at a time, which no idle limit ever
// ends, is cut off by the low-speed floor, and the command's failure names the operation and the
// floor rather than the command holding its lock without end.
TEST_F(AwsProvider, ATricklingPeerEndsTheCallNamingTheOperationAndTheBound) {
    const auto bound = net::api_bound({});
    const auto defaults = aws_call::default_options();
    EXPECT_EQ(defaults.deadline, bound.deadline);
    // Both optional limits are checked before they are dereferenced in the two lines below.
    ASSERT_TRUE(defaults.low_speed && bound.low_speed);
    EXPECT_EQ(defaults.low_speed->bytes_per_second, bound.low_speed->bytes_per_second);
    EXPECT_EQ(defaults.low_speed->window, bound.low_speed->window);

    // One byte every 50 ms comes to about 20 bytes per second, far under the floor of 1024, while
    // the connection is never idle long enough for an idle limit to notice.
    HttpFake fake(json{{"routes", {{{"replies", {{{"trickle_head_ms", 50}}}}}}}});
    // The floor's window made short, so the test waits a moment, not a minute.
    auto http = defaults;
    http.low_speed->window = milliseconds{400};
    // The figure of 400 ms comes from the window set just above, and the 1024 from the default
    // options. A change to either has to be followed here.
    const std::string floor =
        "the transfer moved fewer than 1024 bytes per second over 400 ms; it was ended";
    struct Case {
        std::string role;
        std::string operation;
    };
    // The first case sends the listing's own request. In the second the role must be assumed
    // first, so the peer already stalls the exchange and the listing's request is never reached.
    for (const auto& c :
         {Case{"", ""}, Case{"arn:aws:iam::123456789012:role/builder", "AssumeRole"}}) {
        SCOPED_TRACE(c.role);
        auto env = env_for(fake);
        env["AWS_ROLE_ARN"] = c.role;
        // Built directly and not through provider(), which takes no HTTP options. Jitter of 0.0
        // replaces the usual 1.0, and the role is set even when empty.
        auto made = LiveAws::make("zizizoz-1a2b3c", clock, env::from_map(env),
                                  Options{.jitter = [] { return 0.0; }, .http = http});
        ASSERT_TRUE(made) << made.error().text();
        // Both cases share one fake, whose record keeps growing. What was sent earlier is counted
        // so that only this case's requests are judged.
        const auto before = actions(fake).size();
        const auto listed = (*made)->list_by_tag("zizizoz-1a2b3c");
        ASSERT_FALSE(listed);
        const auto sent = actions(fake);
        ASSERT_GT(sent.size(), before);
        // The case without a role does not fix which operation the listing starts with: it takes
        // the first one sent and demands that the failure name it. With a role the first one must
        // be AssumeRole.
        const auto operation = c.operation.empty() ? sent[before] : c.operation;
        EXPECT_EQ(sent[before], operation);
        EXPECT_NE(listed.error().text().find(operation), std::string::npos)
            << listed.error().text();
        EXPECT_NE(listed.error().text().find(floor), std::string::npos) << listed.error().text();
        // The one call, tried as often as its retries allow, and nothing after it.
        EXPECT_LE(sent.size() - before, 3u);
    }
}

// ---- the create frame ----

TEST_F(AwsProvider, CreateRefusesWhatItNeverMakesWithoutARequest) {
    HttpFake fake(json{{"routes", json::array()}});
    auto aws = provider(fake);
    ASSERT_TRUE(aws);
    const resources::Tags tags = {{"dizazuzaviru:install", "zizizoz-1a2b3c"}};
    const auto create = [&](Kind kind) {
        resources::Step step;
        step.id = "s";
        step.kind = kind;
        // The name is a number, where a real step would carry text. The expected errors speak only
        // of the kind, so the refusal has to come without tripping over the parameters.
        return aws->create(step, json{{"name", 7}}, "tok", tags);
    };
    for (const Kind kind : {Kind::vpc, Kind::subnet}) {
        const auto made = create(kind);
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error(),
                  provider::call_error("create", kind,
                                       "the (c) network is ADOPTED standing (the account's default "
                                       "VPC and its zones' default subnets), never created by "
                                       "this engine"));
    }
    for (const Kind kind :
         {Kind::snapshot, Kind::virtual_machine, Kind::post_install, Kind::vm_post_install,
          Kind::overlay_user_data, Kind::tenant_vm, Kind::resource_group, Kind::vm_ready}) {
        SCOPED_TRACE(resources::to_text(kind));
        const auto made = create(kind);
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().text(),
                  fmt::format("create {}: not an AWS resource", resources::to_text(kind)));
    }
    // Checked once after both loops, so it covers all ten refused kinds.
    EXPECT_TRUE(fake.requests().empty());
}

// ---- failures, one per protocol ----

TEST_F(AwsProvider, ThrottledThenAnsweredIsOneResultAfterOneWait) {
    HttpFake fake(json{
        {"routes",
         {ec2_route("DescribeInstanceStatus",
                    {{{"status", 503}, {"body", ec2_error("RequestLimitExceeded", "slow down")}},
                     {{"body", status_set(status_item("i-1", "running", "ok", "ok"))}}})}}});
    auto aws = provider(fake);
    ASSERT_TRUE(aws);
    const auto state = aws->instance_state("i-1");
    ASSERT_TRUE(state) << state.error().text();
    EXPECT_EQ(*state, "running");
    EXPECT_EQ(clock.sleeps(), (std::vector<clock::Duration>{milliseconds{1000}}));
    EXPECT_EQ(fake.requests().size(), 2u);
}

// The scripted reply repeats, so every attempt fails. Three attempts have two waits between them,
// 1000 and then 2000 ms, and none after the last.
TEST_F(AwsProvider, AServerErrorIsTriedThreeTimesThenNamedWithItsDiagnostic) {
    HttpFake fake(
        json{{"routes", {ec2_route("DescribeInstanceStatus", {{{"status", 500}, {"body", ""}}})}}});
    auto aws = provider(fake);
    ASSERT_TRUE(aws);
    const auto state = aws->instance_state("i-1");
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().text(),
              fmt::format("DescribeInstanceStatus instance: service error: 500: Internal Server "
                          "Error (EC2 DescribeInstanceStatus on 127.0.0.1:{}: HTTP 500, code "
                          "\"500\", message \"Internal Server Error\", request id \"\", 3 "
                          "attempts)",
                          fake.port()));
    EXPECT_EQ(fake.requests().size(), 3u);
    EXPECT_EQ(clock.sleeps(),
              (std::vector<clock::Duration>{milliseconds{1000}, milliseconds{2000}}));
}

// The creates that carry no idempotency token go out once when their reply is lost, and the
// step's record is left for the next run to find the resource by its tags; one that carries a
// token is sent again.
TEST_F(AwsProvider, ACreateWithoutATokenGoesOutOnceWhenItsReplyIsLost) {
    HttpFake fake(
        json{{"routes",
              {ec2_route("AllocateAddress", {{{"status", 500}, {"body", ""}}}),
               ec2_route("CreateVolume", {{{"status", 500}, {"body", ""}}}),
               {{"path_prefix", "/policies"}, {"replies", {{{"status", 500}, {"body", ""}}}}}}}});
    auto aws = provider(fake);
    ASSERT_TRUE(aws);
    // One set of tags serves all three creates, although it names only the address. The test looks
    // at how often each request goes out, not at what it carries.
    const auto tags = resources::tags("zizizoz-1a2b3c", "elastic-ip", "tok-eip");
    const auto address =
        aws->create(resources::step("elastic-ip", Kind::elastic_ip, json{{"domain", "vpc"}}, {}),
                    json{{"domain", "vpc"}}, "tok-eip", tags);
    ASSERT_FALSE(address);
    // The comma and the singular word pin the count to exactly one attempt, where a retried call
    // would read "3 attempts".
    EXPECT_NE(address.error().text().find(", 1 attempt)"), std::string::npos)
        << address.error().text();
    const auto policy =
        aws->create(resources::step("snapshot-policy", Kind::snapshot_policy, json::object(), {}),
                    json{{"execution_role_arn", "arn:aws:iam::123456789012:role/dlm"},
                         {"target_tag", {{"key", "k"}, {"value", "v"}}}},
                    "tok-policy", tags);
    ASSERT_FALSE(policy);
    const auto volume =
        aws->create(resources::step("data-volume", Kind::data_volume, json{{"size_gb", 10}}, {}),
                    json{{"size_gb", 10}, {"availability_zone", "eu-west-1a"}}, "tok-vol", tags);
    ASSERT_FALSE(volume);
    // The whole conversation in order: AllocateAddress once, the policy's POST once, and
    // CreateVolume three times. The policy shows as method and path because its service speaks
    // REST and names no action.
    EXPECT_EQ(actions(fake),
              (std::vector<std::string>{"AllocateAddress", "POST /policies", "CreateVolume",
                                        "CreateVolume", "CreateVolume"}));
}

// S3 answers a HEAD of a missing bucket with a bare 404 that carries its request id: that is its
// not-found, and no tagging read follows. (The same 404 without S3's headers is no answer of
// S3's: see EveryReadByIdTakesNo404ButTheServicesOwnForGone.)
TEST_F(AwsProvider, ANotFoundHeadWithoutBodyIsNoBucket) {
    HttpFake fake(json{{"routes",
                        {{{"method", "HEAD"},
                          {"replies",
                           {{{"status", 404},
                             {"headers", {{"x-amz-request-id", "s3-req-1"}}},
                             {"body", ""}}}}}}}});
    auto aws = provider(fake);
    ASSERT_TRUE(aws);
    const auto tags = aws->bucket_tags("zizizoz-gone");
    ASSERT_TRUE(tags) << tags.error().text();
    // The outer result is a success and the inner value is empty: the question was answered, and
    // the answer is that there is no bucket. A caller must check both levels.
    EXPECT_FALSE(*tags);
    const auto listed = aws->describe(Kind::bucket, {}, std::string("zizizoz-gone"));
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_TRUE(listed->empty());
    // One HEAD for each of the two lookups. A tagging read after either would add a GET to the
    // list.
    EXPECT_EQ(actions(fake),
              (std::vector<std::string>{"HEAD /zizizoz-gone", "HEAD /zizizoz-gone"}));
}

// Another store of the install id whose create meets the same bucket name at the same moment:
// its CreateBucket answered as made (us-east-1) with the other store's tags read back right after
// this step wrote its own, or answered BucketAlreadyOwnedByYou for a bucket that stood not a
// moment before. Either way the create fails with the standing code and writes nothing more:
// no settings, and no tags over another's.
TEST_F(AwsProvider, ABucketAnotherStoreMadeAtTheSameMomentIsLeftToIt) {
    // The install and resource tags equal the ones this step writes, and only the token differs.
    // The token is therefore the one thing that can tell this step's bucket from that of another
    // store with the same install id.
    const auto tag_set = [](std::string_view token) {
        return fmt::format("<Tagging><TagSet><Tag><Key>dizazuzaviru:install</Key><Value>"
                           "zizizoz-1a2b3c</Value></Tag><Tag><Key>dizazuzaviru:resource</Key>"
                           "<Value>bucket</Value></Tag><Tag><Key>dizazuzaviru:token</Key><Value>{}"
                           "</Value></Tag></TagSet></Tagging>",
                           token);
    };
    const auto s3_error = [](std::string_view code) {
        return fmt::format("<Error><Code>{}</Code><Message>m</Message></Error>", code);
    };
    const resources::Tags tags = {{"dizazuzaviru:install", "zizizoz-1a2b3c"},
                                  {"dizazuzaviru:resource", "bucket"},
                                  {"dizazuzaviru:token", "tok-ours"}};
    // Each case scripts the answers to CreateBucket and to the tagging read. It then states the
    // exact requests that may follow and the full text of the failure.
    struct Case {
        std::string what;
        json create_reply;
        json tagging_reply;
        std::vector<std::string> sent;
        std::string message;
    };
    // In the first case the create and the tagging both succeed, and only reading the tags back
    // shows "tok-theirs". In the second the create is refused and the bucket carries no tags, so
    // not even the tagging PUT is sent. The lists end at the read that decides it.
    const std::vector<Case> cases = {
        {"made, and tagged over by the other store a moment later",
         {{"status", 200}, {"body", ""}},
         {{"body", tag_set("tok-theirs")}},
         {"HEAD /zizizoz-race", "PUT /zizizoz-race", "PUT /zizizoz-race?tagging",
          "HEAD /zizizoz-race", "GET /zizizoz-race?tagging"},
         "GetBucketTagging bucket: bucket zizizoz-race does not carry this step's tags right "
         "after they were written (they were written over): another store of the same install "
         "id made it at the same moment, so it is that store's; nothing more is written into it "
         "and this step never deletes it: plan under another --name"},
        {"already this account's, untagged",
         {{"status", 409}, {"body", s3_error("BucketAlreadyOwnedByYou")}},
         {{"status", 404}, {"body", s3_error("NoSuchTagSet")}},
         {"HEAD /zizizoz-race", "PUT /zizizoz-race", "HEAD /zizizoz-race",
          "GET /zizizoz-race?tagging"},
         "CreateBucket bucket: bucket zizizoz-race already exists and is not this "
         "installation's (it carries no token of this tool); nothing was written into it and it "
         "is never deleted: remove or rename it yourself, or plan another name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own fake, so the HEAD replies start over: 404 while the provider
        // checks that the name is free, then 200 once the bucket stands. The tagging PUT is listed
        // ahead of the plain PUT, which would match it as well.
        HttpFake fake(json{
            {"routes",
             {{{"method", "HEAD"},
               {"replies",
                {{{"status", 404}, {"headers", {{"x-amz-request-id", "s3-req-1"}}}, {"body", ""}},
                 {{"status", 200}, {"body", ""}}}}},
              {{"method", "PUT"},
               {"query_contains", "tagging"},
               {"replies", {{{"status", 204}, {"body", ""}}}}},
              {{"method", "PUT"}, {"replies", {c.create_reply}}},
              {{"method", "GET"},
               {"query_contains", "tagging"},
               {"replies", {c.tagging_reply}}}}}});
        auto aws = provider(fake);
        ASSERT_TRUE(aws);
        const auto made =
            aws->create(resources::step("bucket", Kind::bucket, json::object(), {}),
                        {{"name", "zizizoz-race"}, {"versioning", true}}, "tok-ours", tags);
        ASSERT_FALSE(made) << "taken: " << *made;
        EXPECT_EQ(made.error().text(), c.message);
        // Callers recognise this failure by its mark and not by its wording, so both cases must
        // carry it although their messages differ.
        EXPECT_TRUE(provider::met_another_standing(made.error()));
        EXPECT_EQ(actions(fake), c.sent);
    }
}

// A CreateBucket whose reply is lost after S3 made the bucket goes out again, and S3 answers the
// second one BucketAlreadyOwnedByYou (outside us-east-1): the untagged bucket it then finds is the
// one the lost request made, and the create goes on to tag and settle it. A BucketAlreadyOwnedByYou
// that answers the first request is another's (ABucketAnotherStoreMadeAtTheSameMomentIsLeftToIt).
TEST_F(AwsProvider, ABucketItsOwnLostCreateMadeIsTakenAndSettled) {
    // What the tagging read returns once the provider has written its tags: the same three pairs
    // as in tags below. If the two drift apart, the read-back no longer matches and the create
    // fails as another store's bucket.
    const std::string ours =
        "<Tagging><TagSet><Tag><Key>dizazuzaviru:install</Key><Value>zizizoz-1a2b3c</Value></Tag>"
        "<Tag><Key>dizazuzaviru:resource</Key><Value>bucket</Value></Tag><Tag><Key>"
        "dizazuzaviru:token</Key><Value>tok-ours</Value></Tag></TagSet></Tagging>";
    const resources::Tags tags = {{"dizazuzaviru:install", "zizizoz-1a2b3c"},
                                  {"dizazuzaviru:resource", "bucket"},
                                  {"dizazuzaviru:token", "tok-ours"}};
    // The replies follow the bucket's life. HEAD finds nothing and then a bucket; the first
    // tagging read finds no tag set, and the second, made after the tags are written, finds this
    // step's own.
    json routes = {
        {{"method", "HEAD"},
         {"replies",
          {{{"status", 404}, {"headers", {{"x-amz-request-id", "s3-req-1"}}}, {"body", ""}},
           {{"status", 200}, {"body", ""}}}}},
        {{"method", "GET"},
         {"query_contains", "tagging"},
         {"replies",
          {{{"status", 404},
            {"body", "<Error><Code>NoSuchTagSet</Code><Message>m</Message></Error>"}},
           {{"body", ours}}}}},
    };
    // Each setting's PUT gets its own route, and they are added before the plain PUT below. That
    // one has no query condition, so ahead of them it would take the settings too and use up the
    // replies meant for CreateBucket.
    for (const auto* setting :
         {"tagging", "publicAccessBlock", "encryption", "versioning", "lifecycle", "metrics"}) {
        routes.push_back({{"method", "PUT"},
                          {"query_contains", setting},
                          {"replies", {{{"status", 200}, {"body", ""}}}}});
    }
    // The first CreateBucket has its connection closed without an answer, and its repeat is told
    // the bucket is already owned. Only this order shows that the lost request may have made the
    // bucket.
    routes.push_back(
        {{"method", "PUT"},
         {"replies",
          {{{"close", true}},
           {{"status", 409},
            {"body",
             "<Error><Code>BucketAlreadyOwnedByYou</Code><Message>m</Message></Error>"}}}}});
    HttpFake fake(json{{"routes", routes}});
    auto aws = provider(fake);
    ASSERT_TRUE(aws);
    const auto made =
        aws->create(resources::step("bucket", Kind::bucket, json::object(), {}),
                    {{"name", "zizizoz-lost"}, {"versioning", true}}, "tok-ours", tags);
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ(*made, "zizizoz-lost");
    const auto sent = actions(fake);
    // The slice below needs nine entries. Only the first nine are pinned: check, create, repeated
    // create, look, read tags (none), write tags, look, read tags (ours), first setting. The
    // settings after that may change order or number without breaking the test.
    ASSERT_GE(sent.size(), 9U);
    EXPECT_EQ(std::vector<std::string>(sent.begin(), sent.begin() + 9),
              (std::vector<std::string>{"HEAD /zizizoz-lost", "PUT /zizizoz-lost",
                                        "PUT /zizizoz-lost", "HEAD /zizizoz-lost",
                                        "GET /zizizoz-lost?tagging", "PUT /zizizoz-lost?tagging",
                                        "HEAD /zizizoz-lost", "GET /zizizoz-lost?tagging",
                                        "PUT /zizizoz-lost?publicAccessBlock"}));
}

// A success reply that holds no listing (empty, not XML, a document of another root, JSON without
// its list) is the listing's failure, on the first page or a later one, never an empty listing.
TEST_F(AwsProvider, AListingReplyThatHoldsNoListingIsTheListingsFailure) {
    struct Body {
        std::string name;
        std::string xml;  // the EC2 and Route 53 reply
        std::string json; // the DLM and ACM reply
        std::string what; // how the EC2 failure names it
    };
    // One defect in each protocol's own form. The expected texts are fragments, since they are
    // searched for and not compared: the one for "cut" stops where the XML reader's own words
    // begin. For "another document" the JSON is a valid object that merely lacks the list.
    const std::vector<Body> bodies = {
        {"empty", "", "",
         "the reply to DescribeVolumes is empty, not a <DescribeVolumesResponse> document"},
        {"html", "<html><body><h1>502 Bad Gateway</h1></body></html>",
         "<html><body>502</body></html>", "the reply to DescribeVolumes is an HTML page, not a"},
        {"cut", "<DescribeVolumesResponse><volumeSet><item>", R"({"Policies": [)",
         "the reply to DescribeVolumes is not readable XML (not XML:"},
        {"another document", "<Response><Errors/></Response>", "{}",
         "the reply to DescribeVolumes is a document of another root element, not a "
         "<DescribeVolumesResponse> document"},
    };
    // A good first page that says it is truncated and names Z2 as the next. The defective body is
    // served only for marker=Z2, so for hosted zones it is the second page that fails.
    const std::string zone_page =
        "<ListHostedZonesResponse><HostedZones><HostedZone><Id>/hostedzone/Z1</Id><Name>a.example."
        "</Name><CallerReference>c</CallerReference></HostedZone></HostedZones><IsTruncated>true"
        "</IsTruncated><NextMarker>Z2</NextMarker><MaxItems>1</MaxItems>"
        "</ListHostedZonesResponse>";
    for (const auto& body : bodies) {
        SCOPED_TRACE(body.name);
        // Routes for later pages stand before those for first pages, because a request for a later
        // page would match the general route as well. The last route is the first page of
        // certificates, and its token n2 leads to the NextToken route and the defective body.
        HttpFake fake(json{
            {"routes",
             {ec2_route("DescribeVolumes", {{{"body", body.xml}}}),
              {{"path_prefix", "/policies"}, {"replies", {{{"body", body.json}}}}},
              {{"body_contains", "NextToken"}, {"replies", {{{"body", body.json}}}}},
              {{"path_prefix", "/2013-04-01/hostedzone"},
               {"query_contains", "marker=Z2"},
               {"replies", {{{"body", body.xml}}}}},
              {{"path_prefix", "/2013-04-01/hostedzone"}, {"replies", {{{"body", zone_page}}}}},
              {{"method", "POST"},
               {"replies",
                {{{"body", R"({"CertificateSummaryList": [], "NextToken": "n2"})"}}}}}}}});
        auto aws = provider(fake);
        ASSERT_TRUE(aws);
        const auto volumes = aws->describe(Kind::data_volume, {}, std::nullopt);
        ASSERT_FALSE(volumes);
        EXPECT_NE(volumes.error().text().find(body.what), std::string::npos)
            << volumes.error().text();
        // The failure begins with the operation and the kind, so a reader of the message knows
        // which listing could not be trusted to be complete. The same form is checked for the
        // other three services below.
        EXPECT_TRUE(volumes.error().text().starts_with("DescribeVolumes data-volume: "))
            << volumes.error().text();
        const auto policies = aws->describe(Kind::snapshot_policy, {}, std::nullopt);
        ASSERT_FALSE(policies);
        EXPECT_TRUE(policies.error().text().starts_with(
            "GetLifecyclePolicies snapshot-policy: unreadable reply: the reply to "
            "GetLifecyclePolicies "))
            << policies.error().text();
        // A later page of hosted zones, and of certificates.
        const auto zones = aws->hosted_zones();
        // A good first page has already been read here. The result must still be a failure, since
        // handing out zone Z1 alone would pass for the whole list.
        ASSERT_FALSE(zones);
        EXPECT_TRUE(zones.error().text().starts_with("ListHostedZones hosted-zone: "))
            << zones.error().text();
        const auto certificates = aws->describe(Kind::tls_certificate, {}, std::nullopt);
        ASSERT_FALSE(certificates);
        EXPECT_TRUE(certificates.error().text().starts_with("ListCertificates tls-certificate: "))
            << certificates.error().text();
    }
}

// The listings an installation's ownership rests on read every page: EC2 by NextToken, IAM by
// Marker, S3's buckets by ContinuationToken. A later page that cannot be read, or one that names
// itself as the next, fails the listing as the first page would; nothing of the pages before it
// is answered.
TEST_F(AwsProvider, AListingFollowsEveryPageAndALaterPageThatCannotBeReadFailsIt) {
    const auto volume = [](std::string_view id) {
        return fmt::format("<item><volumeId>{}</volumeId><size>8</size></item>", id);
    };
    // An empty next leaves the token element out, which marks the last page. The other builders
    // follow the same rule with their own elements, and the IAM one also derives IsTruncated from
    // the marker so that the two cannot disagree.
    const auto volumes = [&](std::string_view items, std::string_view next) {
        return ec2_reply("DescribeVolumes",
                         fmt::format("<volumeSet>{}</volumeSet>{}", items,
                                     next.empty()
                                         ? std::string()
                                         : fmt::format("<nextToken>{}</nextToken>", next)));
    };
    const auto roles = [](std::string_view name, std::string_view marker) {
        return fmt::format(
            "<ListRolesResponse><ListRolesResult><Roles><member><RoleName>{}</RoleName></member>"
            "</Roles><IsTruncated>{}</IsTruncated>{}</ListRolesResult></ListRolesResponse>",
            name, marker.empty() ? "false" : "true",
            marker.empty() ? std::string() : fmt::format("<Marker>{}</Marker>", marker));
    };
    // A role listing is followed by one read per role, because the tags come from there. An empty
    // Tags element is enough here: the listing is unfiltered, so untagged roles are kept.
    const auto role = [](std::string_view name) {
        return fmt::format("<GetRoleResponse><GetRoleResult><Role><RoleName>{}</RoleName><Tags/>"
                           "</Role></GetRoleResult></GetRoleResponse>",
                           name);
    };
    const auto buckets = [](std::string_view name, std::string_view token) {
        return fmt::format("<ListAllMyBucketsResult><Buckets><Bucket><Name>{}</Name></Bucket>"
                           "</Buckets>{}</ListAllMyBucketsResult>",
                           name,
                           token.empty()
                               ? std::string()
                               : fmt::format("<ContinuationToken>{}</ContinuationToken>", token));
    };
    // What the second page holds for each of the three services. The first page is good in every
    // case.
    struct Second {
        std::string what;
        std::string volumes;
        std::string roles;
        std::string buckets;
        // The failure's text; empty: every page reads.
        std::string failure;
    };
    const std::string page = "<html><body>Service Unavailable</body></html>";
    // The third entry answers a request for page t2 with t2 as the next page, and likewise for m2
    // and c2. Followed blindly, that would go on without end.
    const std::vector<Second> second_pages = {
        {"a page that reads", volumes(volume("vol-2"), ""), roles("zizizoz-b", ""),
         buckets("zizizoz-b", ""), ""},
        {"a web page", page, page, page, "is an HTML page"},
        {"a page that names itself next", volumes(volume("vol-2"), "t2"), roles("zizizoz-b", "m2"),
         buckets("zizizoz-b", "c2"), "names the page just read as its next page"},
    };
    for (const auto& second : second_pages) {
        SCOPED_TRACE(second.what);
        // Requests that carry a continuation are matched before the first-page routes, which would
        // match them too. The HEAD and tagging routes answer the reads that follow for each listed
        // bucket.
        HttpFake fake(
            json{{"routes",
                  {{{"body_contains", "NextToken=t2"}, {"replies", {{{"body", second.volumes}}}}},
                   ec2_route("DescribeVolumes", {{{"body", volumes(volume("vol-1"), "t2")}}}),
                   {{"body_contains", "Marker=m2"}, {"replies", {{{"body", second.roles}}}}},
                   {{"body_contains", "Action=ListRoles&"},
                    {"replies", {{{"body", roles("zizizoz-a", "m2")}}}}},
                   {{"body_contains", "RoleName=zizizoz-a"},
                    {"replies", {{{"body", role("zizizoz-a")}}}}},
                   {{"body_contains", "RoleName=zizizoz-b"},
                    {"replies", {{{"body", role("zizizoz-b")}}}}},
                   {{"method", "HEAD"}, {"replies", {{{"status", 200}}}}},
                   {{"query_contains", "tagging"},
                    {"replies", {{{"body", "<Tagging><TagSet/></Tagging>"}}}}},
                   {{"query_contains", "continuation-token=c2"},
                    {"replies", {{{"body", second.buckets}}}}},
                   {{"method", "GET"},
                    {"path", "/"},
                    {"replies", {{{"body", buckets("zizizoz-a", "c2")}}}}}}}});
        auto aws = provider(fake);
        ASSERT_TRUE(aws);
        struct Listing {
            Kind kind;
            std::vector<std::string> ids;
        };
        const Listing listings[] = {{Kind::data_volume, {"vol-1", "vol-2"}},
                                    {Kind::iam_role, {"zizizoz-a", "zizizoz-b"}},
                                    {Kind::bucket, {"zizizoz-a", "zizizoz-b"}}};
        // All three listings run against one fake. When every page reads, the ids must come in
        // page order, the first page's entry before the second's; otherwise there is no list at
        // all, not even the entry from the good page.
        for (const auto& listing : listings) {
            SCOPED_TRACE(resources::to_text(listing.kind));
            const auto listed = aws->describe(listing.kind, {}, std::nullopt);
            if (second.failure.empty()) {
                ASSERT_TRUE(listed) << listed.error().text();
                std::vector<std::string> ids;
                for (const auto& found : *listed) {
                    ids.push_back(found.id);
                }
                EXPECT_EQ(ids, listing.ids);
            } else {
                ASSERT_FALSE(listed);
                EXPECT_NE(listed.error().text().find(second.failure), std::string::npos)
                    << listed.error().text();
            }
        }
    }
}

// The listings read by continuations of their own form (a marker, a token in a JSON body, a
// key and version id, a record name and type) follow each page while it names a new one, and
// refuse a reply that names a page already read as the next: the listing fails after the few
// requests it took to see it, and hands out nothing of what it read.
TEST_F(AwsProvider, EveryPagedListingRefusesAPageAlreadyReadAsItsNext) {
    const auto zones = [](std::string_view marker) {
        return fmt::format(
            "<ListHostedZonesResponse><HostedZones><HostedZone><Id>/hostedzone/Z1</Id><Name>"
            "a.example.</Name><CallerReference>c</CallerReference></HostedZone></HostedZones>"
            "<IsTruncated>{}</IsTruncated>{}<MaxItems>1</MaxItems></ListHostedZonesResponse>",
            marker.empty() ? "false" : "true",
            marker.empty() ? std::string() : fmt::format("<NextMarker>{}</NextMarker>", marker));
    };
    // The next record's name is always b.example. and only its type varies. Going from type A to
    // type TXT under one name is progress, so a guard that compared names alone would refuse a
    // correct listing.
    const auto record_sets = [](std::string_view next_type) {
        return fmt::format(
            "<ListResourceRecordSetsResponse><ResourceRecordSets><ResourceRecordSet><Name>"
            "_dizazuzaviru.a.example.</Name><Type>TXT</Type><TTL>300</TTL><ResourceRecords>"
            "<ResourceRecord><Value>\"dizazuzaviru:install=i type=A\"</Value></ResourceRecord>"
            "</ResourceRecords></ResourceRecordSet></ResourceRecordSets><IsTruncated>{}"
            "</IsTruncated>{}</ListResourceRecordSetsResponse>",
            next_type.empty() ? "false" : "true",
            next_type.empty() ? std::string()
                              : fmt::format("<NextRecordName>b.example.</NextRecordName>"
                                            "<NextRecordType>{}</NextRecordType>",
                                            next_type));
    };
    const auto certificates = [](std::string_view token) {
        return json{{"CertificateSummaryList", {{{"CertificateArn", "arn:c"}}}},
                    {"NextToken", token}}
            .dump();
    };
    const auto objects = [](std::string_view token) {
        return fmt::format("<ListBucketResult><Contents><Key>k</Key><Size>3</Size></Contents>"
                           "<IsTruncated>{}</IsTruncated>{}</ListBucketResult>",
                           token.empty() ? "false" : "true",
                           token.empty() ? std::string()
                                         : fmt::format("<NextContinuationToken>{}"
                                                       "</NextContinuationToken>",
                                                       token));
    };
    // The continuation is a pair of key and version. Tests keep the key at k1 and move the
    // version, because many versions of one object can fill several pages. An empty key ends the
    // listing.
    const auto versions = [](std::string_view key, std::string_view version) {
        return fmt::format(
            "<ListVersionsResult><Version><Key>k</Key><VersionId>v0</VersionId><Size>3</Size>"
            "</Version><IsTruncated>{}</IsTruncated>{}</ListVersionsResult>",
            key.empty() ? "false" : "true",
            key.empty() ? std::string()
                        : fmt::format("<NextKeyMarker>{}</NextKeyMarker><NextVersionIdMarker>{}"
                                      "</NextVersionIdMarker>",
                                      key, version));
    };
    // The attached policy is one the provider is not looking for, so finding it does not end the
    // search and the next page has to be read.
    const auto attached = [](std::string_view marker) {
        return fmt::format(
            "<ListAttachedRolePoliciesResponse><ListAttachedRolePoliciesResult><AttachedPolicies>"
            "<member><PolicyArn>arn:aws:iam::aws:policy/Other</PolicyArn></member>"
            "</AttachedPolicies><IsTruncated>{}</IsTruncated>{}</ListAttachedRolePoliciesResult>"
            "</ListAttachedRolePoliciesResponse>",
            marker.empty() ? "false" : "true",
            marker.empty() ? std::string() : fmt::format("<Marker>{}</Marker>", marker));
    };
    // The role already stands, so creating the snapshot policy goes on to look at what is attached
    // to it. That is how a create comes to read a paged listing in this test.
    const std::string dlm_role =
        "<GetRoleResponse><GetRoleResult><Role><RoleName>AWSDataLifecycleManagerDefaultRole"
        "</RoleName><Arn>arn:aws:iam::1:role/dlm</Arn><Description>Default service role for "
        "Amazon Data Lifecycle Manager (created by dizazuzaviru)</Description></Role>"
        "</GetRoleResult></GetRoleResponse>";
    const std::string zone_z1 = zones("");

    // A route answering the first page, and one answering the page that its continuation asks
    // for (matched by `asks`).
    struct Case {
        std::string what;
        std::string operation;
        json routes;
        std::function<std::optional<std::string>(LiveAws&)> run;
        // Found in the failure; empty: the listing reads to its end.
        std::string refused;
        std::size_t most_requests;
    };
    // Turns any result into its error text, so that one loop can judge listings of zones, records,
    // certificates, objects and versions alike. An empty optional means the call succeeded.
    const auto failure_of = [](const auto& result) -> std::optional<std::string> {
        if (result) {
            return std::nullopt;
        }
        return result.error().text();
    };
    // The first page names Z2 as its next, and the argument is the page served for Z2. The other
    // route builders work alike: the first page is fixed, and the caller decides what the page
    // after it says.
    const auto zone_routes = [&](std::string second) {
        return json::array(
            {{{"path_prefix", "/2013-04-01/hostedzone"},
              {"query_contains", "marker=Z2"},
              {"replies", {{{"body", std::move(second)}}}}},
             {{"path_prefix", "/2013-04-01/hostedzone"}, {"replies", {{{"body", zones("Z2")}}}}}});
    };
    const auto record_routes = [&](std::string second, std::string third = {}) {
        auto routes = json::array(
            {{{"path_prefix", "/2013-04-01/hostedzone/Z1/rrset"},
              {"query_contains", "name=b.example."},
              {"replies", {{{"body", std::move(second)}}}}},
             {{"path_prefix", "/2013-04-01/hostedzone/Z1/rrset"},
              {"replies", {{{"body", record_sets("A")}}}}},
             {{"path_prefix", "/2013-04-01/hostedzone"}, {"replies", {{{"body", zone_z1}}}}}});
        if (!third.empty()) {
            // The third page's route goes to the front. Its request carries type=TXT but also
            // name=b.example., so behind the second page's route it would never be reached.
            routes.insert(routes.begin(), json{{"path_prefix", "/2013-04-01/hostedzone/Z1/rrset"},
                                               {"query_contains", "type=TXT"},
                                               {"replies", {{{"body", std::move(third)}}}}});
        }
        return routes;
    };
    const auto certificate_routes = [&](std::string second) {
        return json::array({{{"body_contains", "n2"}, {"replies", {{{"body", std::move(second)}}}}},
                            {{"method", "POST"}, {"replies", {{{"body", certificates("n2")}}}}}});
    };
    const auto object_routes = [&](std::string second) {
        return json::array(
            {{{"query_contains", "continuation-token=c2"},
              {"replies", {{{"body", std::move(second)}}}}},
             {{"path_prefix", "/zizizoz-a"}, {"replies", {{{"body", objects("c2")}}}}}});
    };
    const auto version_routes = [&](std::string second, std::string third = {}) {
        auto routes = json::array(
            {{{"query_contains", "version-id-marker=v1"},
              {"replies", {{{"body", std::move(second)}}}}},
             {{"path_prefix", "/zizizoz-a"}, {"replies", {{{"body", versions("k1", "v1")}}}}}});
        if (!third.empty()) {
            routes.insert(routes.begin(), json{{"query_contains", "version-id-marker=v2"},
                                               {"replies", {{{"body", std::move(third)}}}}});
        }
        return routes;
    };
    const auto attached_routes = [&](std::string second) {
        return json::array(
            {{{"body_contains", "Marker=m2"}, {"replies", {{{"body", second}}}}},
             {{"body_contains", "Action=ListAttachedRolePolicies"},
              {"replies", {{{"body", attached("m2")}}}}},
             {{"body_contains", "Action=GetRole"}, {"replies", {{{"body", dlm_role}}}}},
             {{"body_contains", "Action=AttachRolePolicy"},
              {"replies", {{{"body", "<AttachRolePolicyResponse/>"}}}}}});
    };
    const auto hosted = [&](LiveAws& aws) { return failure_of(aws.hosted_zones()); };
    const auto records = [&](LiveAws& aws) {
        return failure_of(aws.describe(Kind::dns_record, {}, std::nullopt));
    };
    const auto certs = [&](LiveAws& aws) { return failure_of(aws.certificates()); };
    const auto stats = [&](LiveAws& aws) {
        return failure_of(aws.bucket_stats(Kind::bucket, "zizizoz-a", "2026-01-01T00:00:00Z"));
    };
    const auto listed_versions = [&](LiveAws& aws) {
        return failure_of(aws.list_versions("zizizoz-a", "p/"));
    };
    const auto policy = [&](LiveAws& aws) {
        return failure_of(aws.create(
            resources::step("snapshot-policy", Kind::snapshot_policy, json::object(), {}),
            json::object(), "tok", {}));
    };
    const std::string itself = "names the page just read as its next page";
    // The last figure of each row is the most requests allowed. Record sets need 3: the zones, the
    // first page and the page that repeats itself. With a type further on there is one page more,
    // so 4. Attached policies take 3: the role and two pages.
    const std::vector<Case> cases = {
        {"hosted zones", "ListHostedZones", zone_routes(zones("Z2")), hosted, itself, 2},
        {"record sets", "ListResourceRecordSets", record_routes(record_sets("A")), records, itself,
         3},
        {"record sets of one name, a type further on", "ListResourceRecordSets",
         record_routes(record_sets("TXT"), record_sets("")), records, "", 4},
        {"certificates", "ListCertificates", certificate_routes(certificates("n2")), certs, itself,
         2},
        {"objects", "ListObjectsV2", object_routes(objects("c2")), stats, itself, 2},
        {"object versions", "ListObjectVersions", version_routes(versions("k1", "v1")),
         listed_versions, itself, 2},
        {"object versions of one key, a version further on", "ListObjectVersions",
         version_routes(versions("k1", "v2"), versions("", "")), listed_versions, "", 3},
        {"object versions that go back to a page before", "ListObjectVersions",
         version_routes(versions("k1", "v2"), versions("k1", "v1")), listed_versions,
         "names page 2, read before, as its next page", 3},
        {"attached role policies", "ListAttachedRolePolicies", attached_routes(attached("m2")),
         policy, itself, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HttpFake fake(json{{"routes", c.routes}});
        auto aws = provider(fake);
        ASSERT_TRUE(aws);
        const auto failure = c.run(*aws);
        if (c.refused.empty()) {
            EXPECT_FALSE(failure) << *failure;
        } else {
            ASSERT_TRUE(failure);
            EXPECT_NE(failure->find(c.operation + " "), std::string::npos) << *failure;
            EXPECT_NE(failure->find(c.refused), std::string::npos) << *failure;
            // Said as a reply that could not be read, not as an error the service answered.
            EXPECT_NE(failure->find("unreadable reply: the reply"), std::string::npos) << *failure;
        }
        // The bound shows that the repetition is noticed on the reply that names it and not after
        // a general limit on pages. It also holds for the rows that read to their end.
        EXPECT_LE(fake.requests().size(), c.most_requests);
    }
}

// Which roles an installation's listing reads one by one: those its plan and state name (a
// take-over's role is named after another install id, a rollback's leftover by its record),
// those named after its install id, and, with no names handed in or for a lookup by another tag,
// every one; never one whose name merely begins like the install id.
TEST_F(AwsProvider, AnInstallationsListingReadsTheRolesItsNamesAndItsInstallIdGive) {
    // The names probe the edges of the match. One begins with the install id but goes on with a
    // letter, "zizizoz-1a2b3cd-sk", and must not be read; "zizizoz-zizizoz-1a2b3c-vm" carries the
    // id behind a prefix and must be.
    const std::vector<std::string> standing = {
        "zizizoz-src-vm",     "zizizoz-1a2b3c-sk", "zizizoz-zizizoz-1a2b3c-vm", "left-by-rollback",
        "zizizoz-1a2b3cd-sk", "zizizoz-other-vm",  "zizizoz-1a2b3c-vm-other"};
    std::string members;
    for (const auto& name : standing) {
        members += fmt::format("<member><RoleName>{}</RoleName></member>", name);
    }
    const auto listing = fmt::format(
        "<ListRolesResponse><ListRolesResult><Roles>{}</Roles><IsTruncated>false</IsTruncated>"
        "</ListRolesResult></ListRolesResponse>",
        members);
    // Every role read gets this same answer, whatever name was asked for. The test judges which
    // roles were asked about, so the contents need not differ.
    const std::string role =
        "<GetRoleResponse><GetRoleResult><Role><RoleName>r</RoleName><Tags><member><Key>"
        "dizazuzaviru:install</Key><Value>zizizoz-1a2b3c</Value></member></Tags></Role>"
        "</GetRoleResult></GetRoleResponse>";
    // The second name is handed in under the instance profile kind, yet the role of that name is
    // expected to be read as well. Names given for either kind therefore count when roles are
    // chosen.
    const provider::StepNames handed = {{Kind::iam_role, {"zizizoz-src-vm"}},
                                        {Kind::instance_profile, {"left-by-rollback"}}};
    struct Case {
        std::string what;
        provider::StepNames names;
        Filter filter;
        std::vector<std::string> read;
    };
    // The expected names stand in the order of the listing and not of the names handed in. In the
    // first case five of the seven are read: "zizizoz-1a2b3cd-sk" and "zizizoz-other-vm" are
    // passed over. The other two cases read all seven.
    const std::vector<Case> cases = {
        {"the installation's names",
         handed,
         tag_is(resources::install_tag, "zizizoz-1a2b3c"),
         {"zizizoz-src-vm", "zizizoz-1a2b3c-sk", "zizizoz-zizizoz-1a2b3c-vm", "left-by-rollback",
          "zizizoz-1a2b3c-vm-other"}},
        {"no names", {}, tag_is(resources::install_tag, "zizizoz-1a2b3c"), standing},
        {"a lookup by token", handed, tag_filter("tok"), standing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HttpFake fake(
            json{{"routes",
                  {{{"body_contains", "Action=ListRoles&"}, {"replies", {{{"body", listing}}}}},
                   {{"body_contains", "Action=GetRole&"}, {"replies", {{{"body", role}}}}}}}});
        auto aws = provider(fake);
        ASSERT_TRUE(aws);
        // The names must be handed over before the listing, which uses them to choose. An empty
        // set is also passed in one case, and it widens the choice to every role and does not
        // narrow it to none.
        aws->step_names(c.names);
        ASSERT_TRUE(aws->describe(Kind::iam_role, {c.filter}, std::nullopt));
        std::vector<std::string> read;
        for (const auto& request : fake.requests()) {
            const std::string body = request["body"];
            // Only the reads of single roles carry RoleName=, so the ListRoles request is left out
            // by itself. 9 is the length of that text, and the cut up to the next & works as in
            // actions().
            if (const auto at = body.find("RoleName="); at != std::string::npos) {
                read.push_back(body.substr(at + 9, body.find('&', at) - at - 9));
            }
        }
        EXPECT_EQ(read, c.read);
    }
}

// A bucket is emptied pass by pass, each listing its versions from the start. A listing that
// shows again a version this delete removed (a peer whose deletes are answered and not done,
// one that answers two sets of versions in turn) stops the delete at once, and so does a bucket
// that is still not empty after the listing bound of passes (something keeps writing into it):
// the bucket is never asked to go.
TEST_F(AwsProvider, ABucketWhoseDeletedVersionsAreListedAgainIsLeftStanding) {
    const auto listing = [](std::string_view key, std::string_view version) {
        return json{{"body", fmt::format("<ListVersionsResult><Version><Key>{}</Key><VersionId>{}"
                                         "</VersionId></Version><IsTruncated>false</IsTruncated>"
                                         "</ListVersionsResult>",
                                         key, version)}};
    };
    // One listing more than the bound, each with a version not seen before, so the check for
    // repeated versions never fires and only the bound on passes can stop the delete.
    json endless = json::array();
    for (int i = 0; i <= max_listing_pages; ++i) {
        endless.push_back(listing("k", fmt::format("v{}", i)));
    }
    struct Case {
        std::string what;
        json listings; // served in turn, the last again and again
        std::string error;
        std::size_t listed; // how many listings the delete asked for
    };
    // In the second case v1 is listed and removed, then v7, and then v1 shows up again: 1 of the 2
    // removed, seen in pass 3. The fourth listing in the script is never asked for. The endless
    // bucket needs one listing beyond the bound to see that it is still not empty.
    const std::vector<Case> cases = {
        {"the versions just removed", json::array({listing("k", "v1")}),
         "ListObjectVersions bucket: 1 of the 1 version(s) this delete removed are listed again "
         "(pass 2); the bucket is left standing",
         2},
        {"two sets in turn",
         json::array(
             {listing("k", "v1"), listing("j", "v7"), listing("k", "v1"), listing("j", "v7")}),
         "ListObjectVersions bucket: 1 of the 2 version(s) this delete removed are listed again "
         "(pass 3); the bucket is left standing",
         3},
        {"a bucket that never empties", endless,
         fmt::format("ListObjectVersions bucket: still not empty after {0} passes ({0} version(s) "
                     "removed); the bucket is left standing",
                     max_listing_pages),
         static_cast<std::size_t>(max_listing_pages) + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HttpFake fake(
            json{{"routes",
                  {{{"method", "GET"}, {"query_contains", "versions"}, {"replies", c.listings}},
                   {{"method", "POST"},
                    {"query_contains", "delete"},
                    {"replies",
                     {{{"body", "<DeleteResult><Deleted><Key>k</Key></Deleted></DeleteResult>"}}}}},
                   {{"method", "DELETE"}, {"replies", {{{"status", 204}}}}}}}});
        auto aws = provider(fake);
        ASSERT_TRUE(aws);
        const auto gone = aws->delete_resource(Kind::bucket, "zizizoz-a");
        ASSERT_FALSE(gone);
        EXPECT_EQ(gone.error().text(), c.error);
        std::size_t listed = 0;
        for (const auto& request : fake.requests()) {
            EXPECT_NE(request["method"], "DELETE");
            listed += request["method"] == "GET" ? 1 : 0;
        }
        EXPECT_EQ(listed, c.listed);
        // Every listing but the last is followed by one delete request, so n listings come with n
        // - 1 of those: for 2 listings GET, POST, GET, which is 3 requests.
        EXPECT_EQ(fake.requests().size(), 2 * c.listed - 1);
    }
}

// Every read by id, of every kind that sends one, meets a 404 that is not the service's own
// not-found: a gateway's page carrying the words by which the services say a thing is gone, an
// empty body, a body that names no code. Each is the failure of the read, never "absent": only
// the service's own answer says a resource is gone.
TEST_F(AwsProvider, EveryReadByIdTakesNo404ButTheServicesOwnForGone) {
    // Words from several services' not-found answers are gathered in one page, so the same body
    // tempts the reader of every kind. A check that searched the text for such words would take it
    // for "gone".
    const std::string page =
        "<!DOCTYPE html><html><body>InvalidInstanceID.NotFound NoSuchEntity NoSuchBucket "
        "NoSuchHostedZone ResourceNotFoundException: Tunnel not found. Record does not exist."
        "</body></html>";
    const std::vector<std::pair<std::string, json>> replies = {
        {"a gateway's page",
         {{"status", 404}, {"headers", {{"Content-Type", "text/html"}}}, {"body", page}}},
        {"an empty body", {{"status", 404}, {"body", ""}}},
        {"a body that names no code",
         {{"status", 404},
          {"headers", {{"Content-Type", "application/json"}}},
          {"body", R"({"message":"not found"})"}}},
    };
    // Ids have the form each kind uses: joined pairs such as "vol-1@i-1" for an attachment,
    // zone/name/type for a DNS record, and a "name:" form for a hosted zone beside its plain id. A
    // new kind that is read by id should be added here.
    const std::vector<std::pair<Kind, std::string>> reads = {
        {Kind::security_group, "sg-1"},
        {Kind::instance, "i-1"},
        {Kind::data_volume, "vol-1"},
        {Kind::elastic_ip, "eipalloc-1"},
        {Kind::snapshot, "snap-1"},
        {Kind::s3_endpoint, "vpce-1"},
        {Kind::snapshot_policy, "policy-1"},
        {Kind::bucket, "zizizoz-1a2b3c-data"},
        {Kind::iam_role, "zizizoz-1a2b3c-vm"},
        {Kind::instance_profile, "zizizoz-1a2b3c-vm"},
        {Kind::hosted_zone, "Z1"},
        {Kind::hosted_zone, "name:example.org"},
        {Kind::dns_record, "Z1/db.example.org/A"},
        {Kind::tls_certificate, "arn:aws:acm:eu-west-1:123456789012:certificate/c-1"},
        {Kind::certificate_issued, "issued@arn:aws:acm:eu-west-1:123456789012:certificate/c-1"},
        {Kind::volume_attachment, "vol-1@i-1"},
        {Kind::address_association, "eipalloc-1@i-1"},
        {Kind::vpc, "vpc-1"},
        {Kind::subnet, "subnet-1"},
        {Kind::tenant, "i-2"},
        {Kind::tunnel, "acc-1/t-1"},
        {Kind::tunnel_record, "zone-1/r-1"},
    };
    for (const auto& [reply_name, reply] : replies) {
        HttpFake fake(json{{"routes", {{{"replies", {reply}}}}}});
        auto aws = provider(fake, {{"DIZAZUZAVIRU_CLOUDFLARE_API_URL", fake.url("/client/v4")}});
        ASSERT_TRUE(aws);
        // The tunnel kinds send a request only when a step names the secret that holds their
        // token. Without these two calls they would fail without asking, and the request count
        // below would not grow.
        aws->user_data_secrets({{"cf_api_token", "cf-token-conformance"}});
        aws->cloudflare_steps(
            {{"overlay-web", "zizizoz-1a2b3c-web", {"acc-1/t-1"}, "cf_api_token"},
             {"overlay-web-direct", "tok-direct", {"zone-1/r-1"}, "cf_api_token"}});
        for (const auto& [kind, id] : reads) {
            SCOPED_TRACE(fmt::format("{} {}, {}", resources::to_text(kind), id, reply_name));
            const auto before = fake.requests().size();
            const auto probed = aws->probe_by_id(kind, id);
            // Shows that the failure comes from a reply. A kind that refuses an id without a
            // request would pass the other checks without having met the 404.
            EXPECT_GT(fake.requests().size(), before);
            ASSERT_FALSE(probed) << (*probed ? "found" : "absent");
            EXPECT_NE(probed.error().text().find("404"), std::string::npos)
                << probed.error().text();
            // The error quotes details of the request and the reply, so it is also checked that
            // the token is not among them.
            EXPECT_EQ(probed.error().text().find("cf-token-conformance"), std::string::npos);
        }
    }
}

// The same kind of error body is taken differently by different calls: as an absent instance or
// role, as an empty listing, or as a failure. The cases here fix which call does which.
TEST_F(AwsProvider, XmlErrorsAreRecognisedByTheirCodes) {
    const std::string iam_missing =
        "<ErrorResponse><Error><Type>Sender</Type><Code>NoSuchEntity</Code><Message>The role "
        "with name r cannot be found.</Message></Error><RequestId>q-1</RequestId></ErrorResponse>";
    HttpFake fake(json{
        {"routes",
         {ec2_route("DescribeInstanceStatus",
                    {{{"status", 400},
                      {"body", ec2_error("InvalidInstanceID.NotFound", "no such instance")}}}),
          ec2_route(
              "DescribeInstances",
              {{{"status", 400}, {"body", ec2_error("InvalidInstanceID.Malformed", "bad id")}}}),
          ec2_route("StopInstances",
                    {{{"status", 403}, {"body", ec2_error("UnauthorizedOperation", "denied")}}}),
          {{"body_contains", "Action=GetRole&"},
           {"replies", {{{"status", 404}, {"body", iam_missing}}}}}}}});
    auto aws = provider(fake);
    ASSERT_TRUE(aws);
    const auto state = aws->instance_state("i-404");
    ASSERT_TRUE(state) << state.error().text();
    // An empty value inside a successful result: EC2 said the instance does not exist, and that is
    // an answer, although it came as a 400.
    EXPECT_FALSE(*state);
    // A malformed id is no instance to the lookups, but address_of reports it.
    const auto listed = aws->describe(Kind::instance, {}, std::string("bad"));
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
    const auto address = aws->address_of(Kind::instance, "bad");
    ASSERT_FALSE(address);
    EXPECT_TRUE(address.error().text().starts_with(
        "DescribeInstances instance: service error: InvalidInstanceID.Malformed: bad id ("));
    // IAM nests its error in an ErrorResponse, unlike EC2's list of errors. The code NoSuchEntity
    // is read from that shape too, and the role is reported as absent.
    const auto role = aws->role_found("r");
    ASSERT_TRUE(role) << role.error().text();
    EXPECT_FALSE(*role);
    const auto stop = aws->instance_stop("i-1");
    ASSERT_FALSE(stop);
    EXPECT_TRUE(stop.error().text().starts_with(
        "StopInstances instance: service error: UnauthorizedOperation: denied (EC2 StopInstances"))
        << stop.error().text();
    // The service's code is kept apart from the text, so callers can decide by it without taking
    // the message to pieces.
    EXPECT_EQ(stop.error().code(), "UnauthorizedOperation");
}

TEST_F(AwsProvider, JsonErrorsBecomeTheChannelsNoteOrNoCertificate) {
    // The JSON services are told apart by words in their bodies, since they send no Action:
    // InstanceIds appears in the SSM filter and CertificateArn in the ACM request. Their errors
    // name the code in __type, and the second reply shows that it is read without a JSON content
    // type.
    HttpFake fake(json{
        {"routes",
         {ec2_route("DescribeInstanceStatus",
                    {{{"body", status_set(status_item("i-1", "running", "ok", "initializing"))}}}),
          ec2_route("GetConsoleOutput", {{{"body", console_reply("")}}}),
          {{"body_contains", "InstanceIds"},
           {"replies",
            {{{"status", 400},
              {"headers", {{"content-type", "application/x-amz-json-1.1"}}},
              {"body", R"({"__type":"AccessDeniedException","message":"not allowed"})"}}}}},
          {{"body_contains", "CertificateArn"},
           {"replies",
            {{{"status", 400},
              {"body",
               R"({"__type":"ResourceNotFoundException","message":"no certificate"})"}}}}}}}});
    auto aws = provider(fake);
    ASSERT_TRUE(aws);
    // Asking for the "ssm" channel is refused by the service, yet the diagnostics succeed. The
    // refusal becomes the text of that one field, and the fields already read are kept.
    const auto d = aws->boot_diagnostics("i-1", std::string("ssm"));
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_TRUE(d->channel.starts_with("not read: DescribeInstanceInformation: service error: "
                                       "AccessDeniedException: not allowed (SSM "
                                       "DescribeInstanceInformation on 127.0.0.1:"))
        << d->channel;
    const auto certificate = aws->certificate("arn:aws:acm:us-east-1:1:certificate/x");
    ASSERT_TRUE(certificate) << certificate.error().text();
    EXPECT_FALSE(*certificate);
}

// ---- instance operations and boot diagnostics ----

TEST_F(AwsProvider, BootDiagnosticsReadWhatCanBeReadAndSayWhyNot) {
    // Thirty lines are more than the tail keeps, and the number in each line shows which part was
    // kept: of 1 to 30 the last twelve are 19 to 30.
    std::string thirty;
    for (int i = 1; i <= 30; ++i) {
        thirty += fmt::format("boot line {}\n", i);
    }
    const std::string ssm_registered =
        R"({"InstanceInformationList":[{"InstanceId":"i-1","PingStatus":"ConnectionLost"}]})";
    // Three replies each for status and console serve the three runs below in turn, so the order
    // of the runs matters. The SSM route needs only one reply, because one run asks it.
    HttpFake fake(json{
        {"routes",
         {ec2_route("DescribeInstanceStatus",
                    {{{"body", status_set(status_item("i-1", "stopped", "ok", "impaired"))}},
                     {{"body", status_set(status_item("i-1", "running", "", ""))}},
                     {{"body", status_set("")}}}),
          ec2_route("GetConsoleOutput",
                    {{{"body", console_reply(base64(thirty))}},
                     {{"body", console_reply("not base64!")}},
                     {{"status", 400}, {"body", ec2_error("UnsupportedOperation", "no console")}}}),
          {{"body_contains", "InstanceIds"}, {"replies", {{{"body", ssm_registered}}}}}}}});
    auto aws = provider(fake);
    ASSERT_TRUE(aws);

    const auto first = aws->boot_diagnostics("i-1", std::string("ssm"));
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->state, "stopped");
    EXPECT_EQ(first->system_status, "ok");
    EXPECT_EQ(first->instance_status, "impaired");
    EXPECT_EQ(first->console, "read");
    ASSERT_EQ(first->console_tail.size(), 12u);
    EXPECT_EQ(first->console_tail.front(), "boot line 19");
    EXPECT_EQ(first->console_tail.back(), "boot line 30");
    // The reply does list the instance, but its ping status is ConnectionLost. A channel counts as
    // usable only when the agent answers, so this reads the same as an instance that is not
    // listed.
    EXPECT_EQ(first->channel, "not registered");

    // The instance is running but its two checks are still empty, and the console text cannot be
    // decoded. Each becomes a note in its own field, and the tail stays empty rather than holding
    // half-decoded text.
    const auto second = aws->boot_diagnostics("i-1", std::nullopt);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->system_status, "not read: no status yet");
    EXPECT_EQ(second->instance_status, "not read: no status yet");
    EXPECT_TRUE(
        second->console.starts_with("not read: GetConsoleOutput returned undecodable base64: "))
        << second->console;
    EXPECT_TRUE(second->console_tail.empty());
    EXPECT_EQ(second->channel, "");

    // The status set is empty, so there is no state, and both checks say the instance is gone. The
    // console is still asked for, and its refusal is noted like the others.
    const auto third = aws->boot_diagnostics("i-1", std::nullopt);
    ASSERT_TRUE(third);
    EXPECT_FALSE(third->state);
    EXPECT_EQ(third->system_status, "not read: no status (instance gone)");
    EXPECT_EQ(third->instance_status, "not read: no status (instance gone)");
    EXPECT_TRUE(third->console.starts_with(
        "not read: GetConsoleOutput: service error: UnsupportedOperation: no console ("))
        << third->console;

    // Only the first run named a channel, so only it asked Systems Manager.
    const auto asked = actions(fake);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "AmazonSSM.DescribeInstanceInformation"), 1);
    // Request 2 is the third of the first run, after its status and console reads. The bodies are
    // compared as parsed JSON, so spacing and the order of keys do not matter.
    const auto ssm_body = json::parse(std::string(fake.requests()[2]["body"]));
    EXPECT_EQ(ssm_body, json::parse(R"({"Filters":[{"Key":"InstanceIds","Values":["i-1"]}]})"));
}

TEST_F(AwsProvider, BootDiagnosticsWithoutConsoleOutputYetAndAFailedStatusRead) {
    HttpFake fake(json{
        {"routes",
         {ec2_route("DescribeInstanceStatus",
                    {{{"body",
                       status_set(status_item("i-1", "pending", "initializing", "initializing"))}},
                     {{"status", 400}, {"body", ec2_error("InvalidInstanceID.NotFound", "gone")}}}),
          ec2_route("GetConsoleOutput", {{{"body", console_reply("")}}})}}});
    auto aws = provider(fake);
    ASSERT_TRUE(aws);
    const auto d = aws->boot_diagnostics("i-1", std::nullopt);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->console, "not read: GetConsoleOutput returned no output yet (EC2 posts the "
                          "console a few minutes after boot)");
    // The status read has no not-found rule: its failure fails the whole.
    const auto failed = aws->boot_diagnostics("i-1", std::string("ssm"));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().text().starts_with("DescribeInstanceStatus instance: "));
    // Two requests for the first run and one for the second: when the status read fails, neither
    // the console nor the channel is asked for, although the second run named one.
    EXPECT_EQ(actions(fake).size(), 3u);
}

TEST_F(AwsProvider, InstanceFactsAndAddresses) {
    const std::string private_only =
        "<privateIpAddress>10.0.0.5</privateIpAddress><placement><availabilityZone>us-east-1a"
        "</availabilityZone></placement>";
    const std::string addresses = ec2_reply(
        "DescribeAddresses",
        "<addressesSet><item><allocationId>eipalloc-1</allocationId><publicIp>198.51.100.7"
        "</publicIp><instanceId>i-2</instanceId><domain>vpc</domain></item></addressesSet>");
    // The first reservation holds no instance, so the facts must come from the second. The
    // repeated DescribeInstances then answers not-found for i-9. The two allocation ids have
    // separate routes, and the gone one gets a successful reply with an empty set.
    HttpFake fake(json{
        {"routes",
         {ec2_route("DescribeInstances",
                    {{{"body", reservations({"", instance_item("i-2", "running", private_only)})}},
                     {{"status", 400},
                      {"body", ec2_error("InvalidInstanceID.NotFound", "no such instance")}}}),
          {{"body_contains", "AllocationId.1=eipalloc-1"}, {"replies", {{{"body", addresses}}}}},
          {{"body_contains", "AllocationId.1=eipalloc-gone"},
           {"replies", {{{"body", ec2_reply("DescribeAddresses", "<addressesSet/>")}}}}}}}});
    auto aws = provider(fake);
    ASSERT_TRUE(aws);
    const auto facts = aws->instance_facts("i-2");
    ASSERT_TRUE(facts) << facts.error().text();
    ASSERT_TRUE(*facts);
    // The public address is absent from the reply, and the facts hold it as null and do not leave
    // the key out. A reader can rely on all four keys being there.
    EXPECT_EQ(**facts, json::parse(R"({"private":"10.0.0.5","public":null,"state":"running",
                                       "zone":"us-east-1a"})"));
    // The text form is pinned as well as the value, with the keys in the alphabetical order that
    // nlohmann's default object keeps.
    EXPECT_EQ((*facts)->dump(),
              R"({"private":"10.0.0.5","public":null,"state":"running","zone":"us-east-1a"})");
    const auto gone = aws->instance_facts("i-9");
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);

    const auto address = aws->address_of(Kind::elastic_ip, "eipalloc-1");
    ASSERT_TRUE(address) << address.error().text();
    EXPECT_EQ(*address, "198.51.100.7");
    const auto none = aws->address_of(Kind::elastic_ip, "eipalloc-gone");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    const auto before = fake.requests().size();
    // A volume has no address to look up, so the answer is an empty success, and the unchanged
    // request count shows that it was given without asking AWS.
    const auto other = aws->address_of(Kind::data_volume, "vol-1");
    ASSERT_TRUE(other);
    EXPECT_FALSE(*other);
    EXPECT_EQ(fake.requests().size(), before);
    // The lookup of a gone allocation asked once and never read its facts.
    EXPECT_EQ(before, 5u);
}

// Both calls return as soon as EC2 has accepted them. Neither waits for the new state: one request
// each and no sleeps. A caller that needs the instance stopped has to watch its state itself.
TEST_F(AwsProvider, StopAndStartOnlyAsk) {
    HttpFake fake(
        json{{"routes",
              {ec2_route("StopInstances", {{{"body", ec2_reply("StopInstances", "")}}}),
               ec2_route("StartInstances", {{{"body", ec2_reply("StartInstances", "")}}})}}});
    auto aws = provider(fake);
    ASSERT_TRUE(aws);
    ASSERT_TRUE(aws->instance_stop("i-1"));
    ASSERT_TRUE(aws->instance_start("i-1"));
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["body"], "Action=StopInstances&Version=2016-11-15&InstanceId.1=i-1");
    EXPECT_EQ(requests[1]["body"], "Action=StartInstances&Version=2016-11-15&InstanceId.1=i-1");
    EXPECT_TRUE(clock.sleeps().empty());
}

// No secret is taken for a Cloudflare token by its name: with no Cloudflare step named, secrets
// called "cloudflare_token" or "vpn_tunnel_psk" go nowhere, and the tunnel kinds find nothing
// and remove nothing without a request.
TEST_F(AwsProvider, SendsNoSecretToCloudflareThatNoCloudflareStepNames) {
    HttpFake fake(json{{"routes", json::array()}});
    auto aws = provider(fake, {{"DIZAZUZAVIRU_CLOUDFLARE_API_URL", fake.url("/client/v4")}});
    ASSERT_TRUE(aws);
    aws->user_data_secrets({{"cloudflare_token", "no"}, {"vpn_tunnel_psk", "psk-value"}});
    // The first pass never calls cloudflare_steps, and the second calls it with an empty list.
    // Both must behave alike, so an empty list is not read as leave to pick a secret by its name.
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "steps named, none of them Cloudflare's" : "no steps named");
        if (named) {
            aws->cloudflare_steps({});
        }
        const auto by_token = aws->probe_by_token(Kind::tunnel, "zizizoz-1a2b3c-web");
        ASSERT_TRUE(by_token) << by_token.error().text();
        EXPECT_FALSE(*by_token);
        const auto record = aws->probe_by_token(Kind::tunnel_record, "tok-1");
        ASSERT_TRUE(record) << record.error().text();
        EXPECT_FALSE(*record);
        // The lookups by token above succeed and find nothing. These two take a recorded id, and
        // without a token to ask with they can neither confirm nor remove it, so they fail and do
        // not report it gone.
        EXPECT_FALSE(aws->probe_by_id(Kind::tunnel, "acc/t-1"));
        EXPECT_FALSE(aws->delete_resource(Kind::tunnel_record, "zone/r-1"));
        EXPECT_TRUE(fake.requests().empty());
    }
}

// ---- waits ----

TEST_F(AwsProvider, SettlingWaitsFiveSecondsAPassThroughTheClock) {
    HttpFake fake(
        json{{"routes",
              {ec2_route("DescribeInstances",
                         {{{"body", reservations({instance_item("i-1", "stopped")})}, {"times", 2}},
                          {{"body", reservations({instance_item("i-1", "terminated")})}}})}}});
    auto aws = provider(fake);
    ASSERT_TRUE(aws);
    ASSERT_TRUE(aws->wait_until("i-1"));
    EXPECT_EQ(clock.sleeps(), (std::vector<clock::Duration>{seconds{5}, seconds{5}}));
}

// An instance that never leaves "stopping" uses up the whole allowance: 120 lookups with 5 s after
// each make 600 s. The test clock supplies that time, so the test itself does not take ten
// minutes.
TEST_F(AwsProvider, SettlingGivesUpAfterSixHundredSeconds) {
    HttpFake fake(json{
        {"routes",
         {ec2_route("DescribeInstances",
                    {{{"body", reservations({instance_item("i-1", "stopping")})}}}),
          ec2_route("DescribeVolumes",
                    {{{"status", 403}, {"body", ec2_error("UnauthorizedOperation", "no")}}})}}});
    auto aws = provider(fake);
    ASSERT_TRUE(aws);
    const auto start = clock.now();
    const auto settled = aws->wait_until("i-1");
    ASSERT_FALSE(settled);
    EXPECT_EQ(settled.error().text(), "provider unavailable: still not settled after 600 s");
    EXPECT_EQ(clock.now() - start, seconds{600});
    EXPECT_EQ(fake.requests().size(), 120u);
}

// Two calls, two ways to end without a wait. An id that EC2 does not know has nothing left to
// settle and counts as success, while a refused lookup says nothing about the instance and is
// passed on as the failure.
TEST_F(AwsProvider, SettlingEndsAtOnceForAnUnknownIdOrAFailedLookup) {
    HttpFake fake(json{
        {"routes",
         {ec2_route("DescribeInstances",
                    {{{"status", 400}, {"body", ec2_error("InvalidInstanceID.NotFound", "gone")}},
                     {{"status", 403}, {"body", ec2_error("UnauthorizedOperation", "no")}}})}}});
    auto aws = provider(fake);
    ASSERT_TRUE(aws);
    EXPECT_TRUE(aws->wait_until("i-1"));
    const auto failed = aws->wait_until("i-1");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().text().starts_with("DescribeInstances instance: service error: "
                                                  "UnauthorizedOperation"));
    EXPECT_TRUE(clock.sleeps().empty());
}

// A resolver and connector that answer from a table and advance the test clock by the time-out
// of every attempt that does not answer, as a real unreachable address would.
class TableTcp final : public Tcp {
public:
    // An absent address list stands for a name that does not resolve. Addresses in the accepting
    // set connect at once, and all others time out.
    TableTcp(clock::TestClock& clock, std::optional<std::vector<SocketAddress>> addresses,
             std::set<std::string> accepting)
        : clock_(clock), addresses_(std::move(addresses)), accepting_(std::move(accepting)) {}

    // The port is ignored because the addresses in the table carry their own. The host is noted
    // down and then answered from the table, so no real name lookup takes place.
    std::optional<std::vector<SocketAddress>> resolve(std::string_view host,
                                                      std::uint16_t) override {
        resolved.emplace_back(host);
        return addresses_;
    }
    // The attempt is recorded before its outcome is decided, so tried and timeouts stay the same
    // length and hold failed attempts too. A successful one takes no time on the clock.
    bool connect(const SocketAddress& address, clock::Duration timeout) override {
        tried.push_back(address.address);
        timeouts.push_back(timeout);
        if (accepting_.contains(address.address)) {
            return true;
        }
        clock_.advance(timeout);
        return false;
    }

    // The test keeps its own shared pointer to the object and reads these three lists after the
    // call, while the provider holds the same object as its Tcp.
    std::vector<std::string> resolved;
    std::vector<std::string> tried;
    std::vector<clock::Duration> timeouts;

private:
    // Only a reference, so the clock has to outlive this object. The tests pass the fixture's
    // clock, which does, and it is the same one the provider uses.
    clock::TestClock& clock_;
    std::optional<std::vector<SocketAddress>> addresses_;
    std::set<std::string> accepting_;
};

TEST_F(AwsProvider, TcpCheckTriesEachAddressWithFiveSeconds) {
    HttpFake fake(json{{"routes", json::array()}});
    auto table = std::make_shared<TableTcp>(
        clock,
        std::vector<SocketAddress>{{AF_INET, "192.0.2.1", 5432}, {AF_INET, "192.0.2.2", 5432}},
        std::set<std::string>{"192.0.2.2"});
    auto aws = provider(fake, {}, table);
    ASSERT_TRUE(aws);
    const auto start = clock.now();
    EXPECT_TRUE(aws->tcp_answers("db.example.test", 5432));
    EXPECT_EQ(table->tried, (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
    EXPECT_EQ(table->timeouts, (std::vector<clock::Duration>{seconds{5}, seconds{5}}));
    // Only the first address times out, and that costs 5 s. The second accepts at once, so the
    // total is 5 s although both were offered the same limit.
    EXPECT_EQ(clock.now() - start, seconds{5});

    // With no address there is nothing to try, and the answer is "no" and not an error. The test
    // also shows that these checks never go through the AWS endpoint.
    auto unresolved = std::make_shared<TableTcp>(clock, std::nullopt, std::set<std::string>{});
    auto other = provider(fake, {}, unresolved);
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->tcp_answers("no.such.host.test", 5432));
    EXPECT_TRUE(unresolved->tried.empty());
    EXPECT_TRUE(fake.requests().empty());
}

// Uses the real connector, which the table-driven test replaces, against a listener opened here.
TEST_F(AwsProvider, TcpCheckAgainstLoopback) {
    HttpFake fake(json{{"routes", json::array()}});
    auto aws = provider(fake);
    ASSERT_TRUE(aws);
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the zeroed address is 0, so the system picks a free one and the test cannot
    // collide with a service already running on the machine.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof address;
    // Reads back the port that was picked. The length goes in as the size of the buffer and comes
    // out as the size used, which is why it is a variable. The port is in network byte order, so
    // ntohs turns it round.
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const auto port = ntohs(address.sin_port);
    // No accept is needed: the system completes a connection for a listening socket and keeps it
    // in the queue, which has room here for both checks.
    EXPECT_TRUE(aws->tcp_answers("127.0.0.1", port));
    EXPECT_TRUE(aws->tcp_answers("localhost", port));
    ::close(listener);
    // With the listener closed the same port refuses. This shows that the two answers above came
    // from the listener and not from a check that says yes to everything.
    EXPECT_FALSE(aws->tcp_answers("127.0.0.1", port));
}

// ---- lookups ----

TEST_F(AwsProvider, DescribeAsksEc2WithFiltersAndSkipsEndedInstances) {
    // Three ways a tag can arrive. An empty value element gives the tag an empty value, while a
    // tag without any value element is dropped, as the expected tags further down show.
    const std::string tagged =
        "<tagSet><item><key>dizazuzaviru:install</key><value>zizizoz-1a2b3c</value></item>"
        "<item><key>empty</key><value/></item><item><key>no-value</key></item></tagSet>";
    // Four instances in two reservations. i-2 is terminated and i-3 is shutting down, so both are
    // left out; i-4 is only stopped and is kept, which also shows that the second reservation is
    // read.
    HttpFake fake(
        json{{"routes",
              {ec2_route("DescribeInstances",
                         {{{"body", reservations({instance_item("i-1", "running", tagged)
                                                      + instance_item("i-2", "terminated")
                                                      + instance_item("i-3", "shutting-down"),
                                                  instance_item("i-4", "stopped")})}}}),
               ec2_route("DescribeSnapshots",
                         {{{"body", ec2_reply("DescribeSnapshots", "<snapshotSet/>")}}})}}});
    auto aws = provider(fake);
    ASSERT_TRUE(aws);
    const auto listed = aws->describe(Kind::instance, {tag_filter("tok")}, std::nullopt);
    ASSERT_TRUE(listed) << listed.error().text();
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0], found(Kind::instance, "i-1",
                                  {{"dizazuzaviru:install", "zizizoz-1a2b3c"}, {"empty", ""}}));
    EXPECT_EQ((*listed)[1].id, "i-4");
    ASSERT_TRUE(aws->describe(Kind::snapshot, {}, std::string("snap-1")));
    const auto requests = fake.requests();
    // The filter's name is "tag:dizazuzaviru:token" with its colons encoded as %3A. The whole body
    // is compared, so an extra or reordered parameter would show.
    EXPECT_EQ(requests[0]["body"], "Action=DescribeInstances&Version=2016-11-15&Filter.1.Name="
                                   "tag%3Adizazuzaviru%3Atoken&Filter.1.Value.1=tok");
    // A lookup by id still limits itself to snapshots of the own account through Owner.1=self,
    // although an id was given.
    EXPECT_EQ(requests[1]["body"],
              "Action=DescribeSnapshots&Version=2016-11-15&SnapshotId.1=snap-1&Owner.1=self");

    // These kinds have nothing that describe could list, so they give an empty success.
    // vm-post-install below is refused instead, so a caller can tell "nothing there" from "not
    // this provider's".
    for (const Kind kind : {Kind::volume_attachment, Kind::box_ready, Kind::vpc, Kind::tenant,
                            Kind::post_install, Kind::bucket_copy}) {
        const auto empty = aws->describe(kind, {}, std::string("x"));
        ASSERT_TRUE(empty);
        EXPECT_TRUE(empty->empty());
    }
    const auto refused = aws->describe(Kind::vm_post_install, {}, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "describe vm-post-install: not an AWS resource");
    // Every Azure kind is refused the same way; an Azure tenant's VM has nothing to describe.
    for (const Kind kind : resources::all_kinds()) {
        // Walking all kinds brings a newly added Azure kind under this check by itself. The tenant
        // VM is passed over because it is the exception, and it is checked after the loop.
        if (!resources::azure_side(kind) || kind == Kind::tenant_vm) {
            continue;
        }
        SCOPED_TRACE(resources::to_text(kind));
        const auto azure = aws->describe(kind, {}, std::nullopt);
        ASSERT_FALSE(azure);
        EXPECT_EQ(azure.error().text(),
                  fmt::format("describe {}: not an AWS resource", resources::to_text(kind)));
    }
    const auto tenant_vm = aws->describe(Kind::tenant_vm, {}, std::string("x"));
    ASSERT_TRUE(tenant_vm);
    EXPECT_TRUE(tenant_vm->empty());
    // Still the two requests from the start of the test: neither the empty answers nor the
    // refusals asked AWS.
    EXPECT_EQ(fake.requests().size(), 2u);
}

// Route 53 answers a repeated caller reference with HostedZoneAlreadyExists: the zone an
// interrupted run made is found by that caller reference, which the listing shows, tagged or
// not (a run stopped before its tags), else by its token tag, and tagged again; with neither the
// create fails.
TEST_F(AwsProvider, AZoneAlreadyMadeUnderTheCallerReferenceIsFoundByItOrByItsTokenTag) {
    const std::string exists =
        R"(<ErrorResponse xmlns="https://route53.amazonaws.com/doc/2013-04-01/"><Error>)"
        "<Type>Sender</Type><Code>HostedZoneAlreadyExists</Code><Message>A hosted zone has "
        "already been created with the specified caller reference.</Message></Error>"
        "<RequestId>r-1</RequestId></ErrorResponse>";
    // Builds a zone's tag list with a token and nothing else, which is all that the search by tag
    // needs in order to tell one zone from another.
    const auto tags_of = [](const std::string& token) {
        return fmt::format(
            "<ListTagsForResourceResponse><ResourceTagSet><ResourceType>hostedzone</ResourceType>"
            "<Tags><Tag><Key>dizazuzaviru:token</Key><Value>{}</Value></Tag></Tags>"
            "</ResourceTagSet></ListTagsForResourceResponse>",
            token);
    };
    const auto zone = [](const std::string& id) {
        return fmt::format("<GetHostedZoneResponse><HostedZone><Id>/hostedzone/{}</Id>"
                           "<Name>example.net.</Name></HostedZone></GetHostedZoneResponse>",
                           id);
    };
    // Creating a zone is answered with the conflict each time. Three zones share the name
    // example.net., so the name cannot decide: Z1 bears another's token, Z2 bears tok-zone, and Z3
    // has no tags but shows the caller reference tok-untagged.
    HttpFake fake(
        json{{"routes",
              {{{"method", "POST"},
                {"path", "/2013-04-01/hostedzone"},
                {"replies", {{{"status", 409}, {"body", exists}}}}},
               {{"method", "GET"},
                {"path", "/2013-04-01/hostedzone"},
                {"replies",
                 {{{"body",
                    "<ListHostedZonesResponse><HostedZones>"
                    "<HostedZone><Id>/hostedzone/Z1</Id><Name>example.net.</Name></HostedZone>"
                    "<HostedZone><Id>/hostedzone/Z2</Id><Name>example.net.</Name></HostedZone>"
                    "<HostedZone><Id>/hostedzone/Z3</Id><Name>example.net.</Name>"
                    "<CallerReference>tok-untagged</CallerReference></HostedZone>"
                    "</HostedZones><IsTruncated>false</IsTruncated></ListHostedZonesResponse>"}}}}},
               {{"path", "/2013-04-01/hostedzone/Z1"}, {"replies", {{{"body", zone("Z1")}}}}},
               {{"path", "/2013-04-01/hostedzone/Z2"}, {"replies", {{{"body", zone("Z2")}}}}},
               {{"path", "/2013-04-01/hostedzone/Z3"}, {"replies", {{{"body", zone("Z3")}}}}},
               {{"method", "GET"},
                {"path", "/2013-04-01/tags/hostedzone/Z3"},
                {"replies",
                 {{{"body", "<ListTagsForResourceResponse><ResourceTagSet><ResourceType>"
                            "hostedzone</ResourceType><Tags/></ResourceTagSet>"
                            "</ListTagsForResourceResponse>"}}}}},
               {{"method", "GET"},
                {"path", "/2013-04-01/tags/hostedzone/Z1"},
                {"replies", {{{"body", tags_of("someone-else")}}}}},
               {{"method", "GET"},
                {"path", "/2013-04-01/tags/hostedzone/Z2"},
                {"replies", {{{"body", tags_of("tok-zone")}}}}},
               {{"method", "POST"},
                {"path_prefix", "/2013-04-01/tags/hostedzone/"},
                {"replies", {{{"body", "<ChangeTagsForResourceResponse/>"}}}}}}}});
    auto aws = provider(fake);
    ASSERT_TRUE(aws);
    const auto step = resources::step("overlay-zone", Kind::hosted_zone, json::object(), {});
    const resources::Tags tags = {{"dizazuzaviru:install", "zizizoz-1a2b3c"},
                                  {"dizazuzaviru:resource", "overlay-zone"},
                                  {"dizazuzaviru:token", "tok-zone"}};
    // No listed zone shows the caller reference tok-zone, so the search goes on to the tags and
    // finds Z2. The name is given with a capital, and the request must carry it in lower case with
    // the closing dot.
    const auto found = aws->create(step, {{"name", "Example.net"}}, "tok-zone", tags);
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(*found, "Z2");
    const auto requests = fake.requests();
    ASSERT_FALSE(requests.empty());
    const auto create_body = requests.front()["body"].get<std::string>();
    EXPECT_NE(
        create_body.find("<Name>example.net.</Name><CallerReference>tok-zone</CallerReference>"
                         "<HostedZoneConfig><Comment></Comment></HostedZoneConfig>"),
        std::string::npos)
        << create_body;
    // The last request writes the tags again on the zone that was found. A run that stopped
    // between making and tagging is completed this way.
    EXPECT_EQ(requests.back()["method"], "POST");
    EXPECT_EQ(requests.back()["path"], "/2013-04-01/tags/hostedzone/Z2");
    EXPECT_NE(
        requests.back()["body"].get<std::string>().find(
            "<AddTags><Tag><Key>dizazuzaviru:install</Key><Value>zizizoz-1a2b3c</Value></Tag>"),
        std::string::npos);

    // Z3 has no tags, so only its caller reference can lead to it. The token passed to the create
    // is what is compared, not the one in tags, which still reads tok-zone.
    const auto untagged = aws->create(step, {{"name", "example.net"}}, "tok-untagged", tags);
    ASSERT_TRUE(untagged) << untagged.error().text();
    EXPECT_EQ(*untagged, "Z3");
    EXPECT_EQ(fake.requests().back()["path"], "/2013-04-01/tags/hostedzone/Z3");
    // The lookup by token uses the caller reference too, so an untagged zone is found without
    // going through a create.
    const auto by_reference = aws->probe_by_token(Kind::hosted_zone, "tok-untagged");
    ASSERT_TRUE(by_reference && *by_reference);
    EXPECT_EQ((*by_reference)->id, "Z3");

    // Neither a caller reference nor a tag carries tok-gone. The conflict is then reported as it
    // came and no zone is taken, although three of the same name stand.
    const auto lost = aws->create(step, {{"name", "example.net"}}, "tok-gone", tags);
    ASSERT_FALSE(lost);
    EXPECT_TRUE(lost.error().text().starts_with("CreateHostedZone hosted-zone: "))
        << lost.error().text();
    EXPECT_NE(lost.error().text().find("HostedZoneAlreadyExists"), std::string::npos);
}

} // namespace
} // namespace dizazuzaviru::apply::live_aws::live_aws_test
