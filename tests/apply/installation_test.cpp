// An installation opened from the store: what it reads, what it keeps of what does not read, and
// what it hands a provider before the first call.
#include "apply/installation.hpp"
#include "support/engine_plans.hpp"
#include "support/engine_world.hpp"

#include <fstream>
#include <gtest/gtest.h>

namespace dizazuzaviru::testkit::installation_test {
namespace {

using apply::resources::Kind;
using nlohmann::json;

std::vector<std::string> named_steps(const MemoryProvider& provider) {
    std::vector<std::string> out;
    for (const auto& step :
         provider.cloudflare_named().value_or(std::vector<apply::provider::CloudflareStep>{})) {
        out.push_back(step.step + "=" + step.secret + " "
                      + (step.provider_ids.empty() ? "-" : step.provider_ids.front()));
    }
    return out;
}

// With a saved plan the provider is told its Cloudflare steps and what the records hold of them,
// beside the secrets; without one it is told no step at all (so it sends Cloudflare nothing),
// and the secrets still go. A state that does not read is kept as its error, the plan beside it
// still read.
TEST(Installation, HandsThePlansCloudflareStepsOnlyWithAPlanAndKeepsWhatDoesNotRead) {
    EngineWorld w;
    const apply::provider::Secrets answers = {{"cf_api_token", "cf-secret"}};
    ASSERT_TRUE(
        w.apply(plan_of({apply::resources::step(
                    "overlay-erp-tunnel", Kind::tunnel,
                    json{{"token", "cf_api_token"}, {"name", "zizizoz-ab12cd-erp-tunnel"}}, {})}),
                {.secrets = answers}));

    const auto opened = apply::Installation::open(w.store, plan_install);
    ASSERT_NE(opened.plan(), nullptr);
    ASSERT_NE(opened.state(), nullptr);
    MemoryProvider told;
    opened.start_session(told, answers, opened.state()->resources);
    EXPECT_EQ(told.secrets(), answers);
    EXPECT_EQ(named_steps(told),
              std::vector<std::string>{"overlay-erp-tunnel=cf_api_token "
                                       + *opened.state()->resources.front().provider_id});

    const auto none = apply::Installation::open(w.store, "zizizoz-none11");
    EXPECT_EQ(none.plan(), nullptr);
    EXPECT_FALSE(none.plan_read());
    ASSERT_TRUE(none.state_read());
    EXPECT_EQ(none.state(), nullptr);
    MemoryProvider untold;
    none.start_session(untold, answers, {});
    EXPECT_EQ(untold.secrets(), answers);
    EXPECT_FALSE(untold.cloudflare_named().has_value());

    std::ofstream(w.dir.path() / "installs" / plan_install / "state.json") << "{";
    const auto broken = apply::Installation::open(w.store, plan_install);
    EXPECT_FALSE(broken.state_read());
    EXPECT_EQ(broken.state(), nullptr);
    EXPECT_NE(broken.plan(), nullptr);
}

} // namespace
} // namespace dizazuzaviru::testkit::installation_test
