// The role tags an estate's resources carry: the engine adds them beside the ownership tags on
// every step of a shape (c) plan, and on no other plan.
#include "support/engine_plans.hpp"
#include "support/engine_world.hpp"

#include <gtest/gtest.h>

namespace dizazuzaviru::testkit {
namespace {

using apply::resources::Kind;
using apply::resources::step;
using nlohmann::json;

std::vector<apply::resources::Step> groups() {
    std::vector<apply::resources::Step> steps;
    for (const char* id :
         {"safekeeper-sg", "estate-directory-security-group", "pageserver-sg", "tenant-sg"}) {
        steps.push_back(step(id, Kind::security_group,
                             {{"name", id}, {"description", id}, {"ingress", json::array()}}, {}));
    }
    return steps;
}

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
        plan["alternative"]["shape"] = shape;
        auto applied = world.apply(plan);
        ASSERT_TRUE(applied) << applied.error().message();
        const bool estate = std::string(shape) == "c";
        const std::vector<std::pair<std::string, std::string>> roles = {
            {"safekeeper-sg", "safekeeper"},
            {"estate-directory-security-group", "estate-directory"},
            {"pageserver-sg", "pageserver"}};
        for (const auto& [id, role] : roles) {
            const auto* r = tagged(world.cloud, id);
            ASSERT_NE(r, nullptr) << id;
            EXPECT_EQ(r->tags.at("dizazuzaviru:install"), plan_install);
            EXPECT_EQ(r->tags.contains("zizizoz:role"), estate) << id;
            if (estate) {
                EXPECT_EQ(r->tags.at("zizizoz:role"), role);
                EXPECT_EQ(r->tags.at("zizizoz:estate"), plan_install);
            }
        }
        const auto* tenant = tagged(world.cloud, "tenant-sg");
        ASSERT_NE(tenant, nullptr);
        EXPECT_FALSE(tenant->tags.contains("zizizoz:estate"));
        EXPECT_FALSE(tenant->tags.contains("zizizoz:role"));
    }
}

} // namespace
} // namespace dizazuzaviru::testkit
