#include "resources/glob.hpp"
#include "resources/steps.hpp"
#include "resources/tags.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::resources::steps_test {
namespace {

using nlohmann::json;

TEST(PlanResource, PlainStepHasEveryKeyAndNoAdopt) {
    const Step s = step("security-group", Kind::security_group, json{{"name", "zizizoz-sg"}}, {});
    const json resource = s.to_plan_resource("tok-1");
    EXPECT_EQ(resource.dump(),
              R"({"client_token":"tok-1","cost_line":null,"data_bearing":false,"depends_on":[],)"
              R"("id":"security-group","kind":"security-group","parameters":{"name":"zizizoz-sg"},)"
              R"j("provider_type":"aws:ec2:security-group (CreateSecurityGroup)"})j");
}

TEST(PlanResource, AdoptedBucketKeepsItsBlockAndStaysDataBearing) {
    const json line = {{"resource", "bucket"}, {"monthly_cents", 12}};
    Step s = step("bucket", Kind::bucket, json{{"name", "zizizoz-a-1a2b3c"}},
                  {"security-group", "iam-role"}, line);
    s.adopt = take_over_block("old-1a2b3c", "zizizoz-old-1a2b3c");
    const json resource = s.to_plan_resource("zizizoz-old-1a2b3c");
    std::vector<std::string> keys;
    for (const auto& [key, value] : resource.items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"adopt", "client_token", "cost_line", "data_bearing",
                                              "depends_on", "id", "kind", "parameters",
                                              "provider_type"}));
    EXPECT_EQ(resource["adopt"],
              json({{"from_install", "old-1a2b3c"}, {"provider_id", "zizizoz-old-1a2b3c"}}));
    EXPECT_EQ(resource["cost_line"], line);
    EXPECT_EQ(resource["depends_on"], json({"security-group", "iam-role"}));
    EXPECT_TRUE(resource["data_bearing"].get<bool>());
}

TEST(PlanResource, WrittenStepsReadBackAsThemselves) {
    Step adopted = step("resource-group", Kind::resource_group, json{{"name", "rg"}}, {});
    adopted.adopt = standing_block("AZURE_RESOURCE_GROUP", "/subscriptions/s/resourceGroups/rg");
    const Step steps[] = {
        step("instance", Kind::instance,
             json{{"security_group", "${security-group}"}, {"nested", {{"a", {1, 2}}}}},
             {"security-group"}, json{{"resource", "ec2-instance"}}),
        step("bucket-copy", Kind::bucket_copy, json::object(), {}),
        adopted,
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.id);
        const auto back = step_from_plan_resource(s.to_plan_resource("t"));
        ASSERT_TRUE(back.has_value()) << back.error().message();
        EXPECT_EQ(*back, s);
    }
}

TEST(PlanResource, ReadingBackIsLenientExceptForTheKind) {
    const auto back = step_from_plan_resource(json::parse(R"({
        "kind": "vpc", "adopt": null, "cost_line": null, "depends_on": ["a", 7, "b"]})"));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->id, "");
    EXPECT_EQ(back->kind, Kind::vpc);
    EXPECT_TRUE(back->params.is_null());
    EXPECT_EQ(back->after, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(back->adopt.has_value());
    EXPECT_FALSE(back->cost_line.has_value());

    const std::string tail = " has no kind the engine knows (a preview plan from before K4a is "
                             "re-planned with `dizazuzaviru plan`)";
    struct Case {
        std::string_view resource;
        std::string message;
    };
    const Case cases[] = {
        {R"({"id": "web"})", "plan/v1 is not valid: resource \"web\"" + tail},
        {R"({"id": "web", "kind": 3})", "plan/v1 is not valid: resource \"web\"" + tail},
        {R"({"id": "a\"b", "kind": "ec2-instance"})",
         "plan/v1 is not valid: resource \"a\\\"b\"" + tail},
        {R"({"kind": "Instance"})", "plan/v1 is not valid: resource \"\"" + tail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.resource);
        const auto got = step_from_plan_resource(json::parse(c.resource));
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().message(), c.message);
    }
}

TEST(PlanResource, APlanIsReadWholeOrRefused) {
    const json plan = {
        {"resources",
         {step("vpc", Kind::vpc, json::object(), {}).to_plan_resource("a"),
          step("subnet-1", Kind::subnet, json::object(), {"vpc"}).to_plan_resource("b")}}};
    const auto steps = steps_from_plan(plan);
    ASSERT_TRUE(steps.has_value());
    ASSERT_EQ(steps->size(), 2U);
    EXPECT_EQ((*steps)[1].after, std::vector<std::string>{"vpc"});
    EXPECT_TRUE(steps_from_plan(json::object())->empty());
    EXPECT_TRUE(steps_from_plan(json{{"resources", "x"}})->empty());
    json bad = plan;
    bad["resources"].push_back({{"id", "old"}, {"kind", "ec2"}});
    EXPECT_FALSE(steps_from_plan(bad).has_value());
}

TEST(Adoption, BlocksReadWithTheirDefaultsAndNameWhereTheyCameFrom) {
    struct Case {
        json block;
        Adoption adoption;
        std::string adopted_from;
    };
    const Case cases[] = {
        {standing_block("AZURE_RESOURCE_GROUP", "/subscriptions/s/resourceGroups/g"),
         {true, false, "", "AZURE_RESOURCE_GROUP", "/subscriptions/s/resourceGroups/g"},
         "env:AZURE_RESOURCE_GROUP"},
        {shared_block("other-1a2b3c", "vpce-1"),
         {false, true, "other-1a2b3c", "?", "vpce-1"},
         "shared:other-1a2b3c"},
        {take_over_block("old-1a2b3c", "zizizoz-old"),
         {false, false, "old-1a2b3c", "?", "zizizoz-old"},
         "old-1a2b3c"},
        // Members of another type count as missing: a "standing" that is no boolean is not.
        {json{{"standing", "yes"}, {"provider_id", 5}}, {}, ""},
        {json{{"standing", true}, {"shared", true}, {"from_env", "E"}},
         {true, true, "", "E", ""},
         "env:E"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.block.dump());
        EXPECT_EQ(adoption_of(c.block), c.adoption);
        EXPECT_EQ(adoption_of(c.block).adopted_from(), c.adopted_from);
    }
    Step s = step("vpc", Kind::vpc, json::object(), {});
    EXPECT_FALSE(s.adoption().has_value());
    s.adopt = standing_block("the account's default VPC", "default");
    EXPECT_EQ(s.adoption()->provider_id, "default");
}

TEST(Tags, TheThreeOwnershipTagsAndTheOverlayTag) {
    EXPECT_EQ(tags("zizizoz-1a2b3c", "bucket", ""),
              (Tags{{"dizazuzaviru:install", "zizizoz-1a2b3c"},
                    {"dizazuzaviru:resource", "bucket"},
                    {"dizazuzaviru:token", ""}}));
    const Step plain = step("bucket", Kind::bucket, json{{"overlay", 3}}, {});
    EXPECT_EQ(step_tags("i", plain, "t"), tags("i", "bucket", "t"));
    EXPECT_FALSE(plain.overlay().has_value());
    const Step brought = step("erp-files", Kind::bucket, json{{"overlay", "drovik-erp"}}, {});
    EXPECT_EQ(brought.overlay(), "drovik-erp");
    EXPECT_EQ(step_tags("i", brought, "t"), (Tags{{"dizazuzaviru:install", "i"},
                                                  {"dizazuzaviru:overlay", "drovik-erp"},
                                                  {"dizazuzaviru:resource", "erp-files"},
                                                  {"dizazuzaviru:token", "t"}}));
}

TEST(Glob, StarsMatchAnyRunAndNothingElseIsSpecial) {
    struct Case {
        std::string_view pattern;
        std::string_view text;
        bool match;
    };
    constexpr Case cases[] = {
        {"s3:*Object", "s3:GetObject", true},
        {"s3:*Object", "s3:PutObject", true},
        {"s3:*Object", "s3:DeleteObject", true},
        {"s3:*Object", "s3:GetObjectVersion", false},
        {"s3:*Object", "S3:GetObject", false},
        {"s3:*Object", "s3:Object", true},
        {"*", "", true},
        {"*", "anything at all", true},
        {"", "", true},
        {"", "x", false},
        {"s3:GetObject", "s3:GetObject", true},
        {"s3:GetObject", "s3:GetObjects", false},
        {"s3:*Get*", "s3:GetObjectVersion", true},
        {"s3:*Get*", "s3:GetObject", true},
        {"s3:*Get*", "s3:PutObject", false},
        {"a?[b]\\", "a?[b]\\", true},
        {"a?", "ab", false},
        {"*Ob*ect", "GetObjObject", true},
        {"caf\u00e9:*", "caf\u00e9:\u00fc\u00df", true},
        {"*\u00df", "\u00fc\u00df", true},
        {"\u00fc*", "\u00e9", false},
        {"a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + std::string(c.text));
        EXPECT_EQ(glob(c.pattern, c.text), c.match);
    }
}

} // namespace
} // namespace dizazuzaviru::apply::resources::steps_test
