// The role tags an estate's resources carry: the engine adds them beside the ownership tags on
// every step of a shape (c) plan, and on no other plan.
#include "apply/run.hpp"
#include "support/engine_plans.hpp"
#include "support/engine_world.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace dizazuzaviru::testkit::engine_estate_test {
namespace {

using apply::resources::Kind;
using apply::resources::step;
using nlohmann::json;

// Four security groups that differ in their ids alone: three have ids from which a role follows,
// and tenant-sg does not. The order counts, because a later test changes the second one by its
// index.
std::vector<apply::resources::Step> groups() {
    std::vector<apply::resources::Step> steps;
    for (const char* id :
         {"safekeeper-sg", "estate-directory-security-group", "pageserver-sg", "tenant-sg"}) {
        steps.push_back(step(id, Kind::security_group,
                             {{"name", id}, {"description", id}, {"ingress", json::array()}}, {}));
    }
    return steps;
}

// Finds a resource by its step tag, since the provider's ids are not known beforehand. It returns
// null when no resource carries the tag; the pointer leads into the cloud's own records, so use it
// before the cloud changes.
const MemoryProvider::Resource* tagged(const MemoryProvider& cloud, const std::string& step_id) {
    for (const auto& [id, r] : cloud.resources()) {
        const auto it = r.tags.find("dizazuzaviru:resource");
        if (it != r.tags.end() && it->second == step_id) {
            return &r;
        }
    }
    return nullptr;
}

TEST(EngineEstate, RoleTagsOnShapeCPlansOnly) {
    for (const char* shape : {"c", "b"}) {
        SCOPED_TRACE(shape);
        EngineWorld world;
        auto plan = plan_of(groups());
        // The steps are the same in both rounds, so a difference in the tags can come from the
        // shape alone.
        plan["alternative"]["shape"] = shape;
        auto applied = world.apply(plan);
        ASSERT_TRUE(applied) << applied.error().message();
        const bool estate = std::string(shape) == "c";
        // The role is the step id without its ending, and both endings count: safekeeper-sg gives
        // safekeeper, and estate-directory-security-group gives estate-directory.
        const std::vector<std::pair<std::string, std::string>> roles = {
            {"safekeeper-sg", "safekeeper"},
            {"estate-directory-security-group", "estate-directory"},
            {"pageserver-sg", "pageserver"}};
        for (const auto& [id, role] : roles) {
            const auto* r = tagged(world.cloud, id);
            ASSERT_NE(r, nullptr) << id;
            EXPECT_EQ(r->tags.at("dizazuzaviru:install"), plan_install);
            // One check serves both rounds: the tag must be there for shape c and must be absent
            // for shape b.
            EXPECT_EQ(r->tags.contains("zizizoz:role"), estate) << id;
            if (estate) {
                EXPECT_EQ(r->tags.at("zizizoz:role"), role);
                EXPECT_EQ(r->tags.at("zizizoz:estate"), plan_install);
            }
        }
        const auto* tenant = tagged(world.cloud, "tenant-sg");
        ASSERT_NE(tenant, nullptr);
        // A step without a role gets no estate tag either, even under shape c, so the two tags
        // come as a pair.
        EXPECT_FALSE(tenant->tags.contains("zizizoz:estate"));
        EXPECT_FALSE(tenant->tags.contains("zizizoz:role"));
    }
}

TEST(EngineEstate, TheDirectoryPasswordIsHandedInOrTheRunIsRefused) {
    auto steps = groups();
    // The variable holds the name of the secret, not its value. That name is what the run looks
    // for among the secrets handed in.
    steps[1].params["user_data_vars"] = {{"estate", plan_install},
                                         {"password_secret", "estate_password"}};
    // Built in a lambda called on the spot, so that the shape can be set and the plan still be
    // const for both runs.
    const auto plan = [&] {
        auto p = plan_of(steps);
        p["alternative"]["shape"] = "c";
        return p;
    }();

    EngineWorld refused;
    auto without = refused.apply(plan);
    ASSERT_FALSE(without);
    EXPECT_EQ(without.error().message(),
              "plan/v1 is not valid: the plan's machines read the secret \"estate_password\" and "
              "none was given (dizazuzaviru apply <plan> --answers <needs.json> with "
              "overlay_answers.estate_password); nothing was created");
    // The missing secret is found before the first create, so a refused run leaves nothing to
    // clean up.
    EXPECT_TRUE(refused.cloud.resources().empty());
    // The command that goes on with such a plan hands the answers in; one of a plan that reads
    // no secret does not.
    EXPECT_EQ(apply::resume_command(plan),
              fmt::format("dizazuzaviru apply --resume {} --answers <needs.json>", plan_install));
    EXPECT_EQ(apply::resume_command(plan_of(groups())),
              fmt::format("dizazuzaviru apply --resume {}", plan_install));

    EngineWorld given;
    apply::ApplyOptions options;
    options.secrets.emplace("estate_password", "correct-horse-7");
    auto with = given.apply(plan, options);
    ASSERT_TRUE(with) << with.error().message();
    // The value has to reach the provider, while the checks below keep it out of the log and the
    // saved state; the log gives the secret's name instead.
    EXPECT_EQ(given.cloud.secrets().at("estate_password"), "correct-horse-7");
    EXPECT_EQ(given.log().find("correct-horse-7"), std::string::npos);
    EXPECT_NE(given.log().find("1 machine secret(s) handed to the provider for the user data: "
                               "estate_password"),
              std::string::npos);
    // The whole state is written out as text and searched, so the value would be found in
    // whichever member it ended up.
    EXPECT_EQ(apply::state::to_json(given.state()).dump().find("correct-horse-7"),
              std::string::npos);
}

} // namespace
} // namespace dizazuzaviru::testkit::engine_estate_test
