// The role's inline policy, which the role branch builds without asking AWS.

#include "live_aws/live_aws.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::live_aws::create_values_test {
namespace {

using nlohmann::json;

// Braced strings passed as actions become a JSON array even when there is just one, so the
// expected policies always compare against a list and not a bare string.
json statement(json actions, const std::string& resource) {
    return json{{"Action", std::move(actions)}, {"Effect", "Allow"}, {"Resource", resource}};
}

TEST(OneBucketPolicy, GrantsOnlyWhatTheRoleItselfHolds) {
    // These actions are the ceiling for overlay grants: s3:DeleteObject is absent, so a grant
    // asking for it gains nothing.
    const json own = {"s3:GetObject", "s3:PutObject", "s3:ListBucket"};
    const auto objects = statement({"s3:GetObject", "s3:PutObject"}, "arn:aws:s3:::own/*");
    // s3:GetBucketLocation is expected here although own does not list it. Overlay grants get no
    // such extra.
    const auto bucket = statement({"s3:ListBucket", "s3:GetBucketLocation"}, "arn:aws:s3:::own");
    // extra is merged into the base parameters; more holds the statements expected after the two
    // for the own bucket.
    struct Case {
        const char* name;
        json extra;
        json more;
    };
    const std::vector<Case> cases = {
        {"nothing but the own bucket", json::object(), json::array()},
        {"a grant outside the role's own actions writes nothing",
         {{"overlay_grants", json::array({{{"bucket", "g"}, {"actions", {"s3:DeleteObject"}}}})}},
         json::array()},
        {"a list-only grant writes only the bucket statement",
         {{"overlay_grants", json::array({{{"bucket", "g"}, {"actions", {"s3:ListBucket"}}}})}},
         json::array({statement({"s3:ListBucket"}, "arn:aws:s3:::g")})},
        {"a grant is narrowed to the role's actions",
         {{"overlay_grants",
           json::array({{{"bucket", "g"},
                         {"actions", {"s3:GetObject", "s3:DeleteObject", 7, "s3:ListBucket"}}}})}},
         json::array({statement({"s3:GetObject"}, "arn:aws:s3:::g/*"),
                      statement({"s3:ListBucket"}, "arn:aws:s3:::g")})},
        {"read buckets skip empty and non-text entries",
         {{"read_buckets", json::array({"x", "", 3})}},
         json::array({statement({"s3:GetObject", "s3:GetObjectVersion"}, "arn:aws:s3:::x/*"),
                      statement({"s3:ListBucket", "s3:ListBucketVersions", "s3:GetBucketLocation"},
                                "arn:aws:s3:::x")})},
        {"another case of ssm adds nothing", {{"command_channel", "SSM"}}, json::array()},
    };
    for (const auto& c : cases) {
        json params = {{"bucket", "own"}, {"actions", own}};
        params.update(c.extra);
        // JSON arrays compare in order, so the own bucket's statements must come first, and object
        // statements before bucket statements.
        json expected = json::array({objects, bucket});
        for (const auto& s : c.more) {
            expected.push_back(s);
        }
        EXPECT_EQ(one_bucket_policy(params),
                  json({{"Statement", expected}, {"Version", "2012-10-17"}}))
            << c.name;
    }
    const auto ssm =
        one_bucket_policy({{"bucket", "own"}, {"actions", own}, {"command_channel", "ssm"}});
    // Stops the test if the third statement is missing, because indexing a const array out of
    // range is undefined.
    ASSERT_EQ(ssm["Statement"].size(), 3u);
    EXPECT_EQ(ssm["Statement"][2]["Resource"], "*");
    // Fifteen actions make index 14 the last; the ones between are checked by count alone.
    EXPECT_EQ(ssm["Statement"][2]["Action"].size(), 15u);
    EXPECT_EQ(ssm["Statement"][2]["Action"][0], "ssm:DescribeAssociation");
    EXPECT_EQ(ssm["Statement"][2]["Action"][14], "ec2messages:SendReply");
}

} // namespace
} // namespace dizazuzaviru::apply::live_aws::create_values_test
