/*
 * Pins how a plan is held inside one Azure resource group. AzureScope is read from two environment
 * variables, yields the group's ARM id and the block with which a plan adopts the group, and tells
 * whether another id lies inside it. check_scope goes through the steps of a plan and either
 * succeeds or returns an OutsideScope error for the first thing found outside. The tests share one
 * scope and its id, and build passing and failing steps from them.
 */
#include "resources/scope.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::resources::scope_test {
namespace {

using nlohmann::json;

const AzureScope scope{"sub-1", "rg-zz"};
// Written out by hand instead of taken from group_id(), so that the method is checked against
// independent text.
const std::string group = "/subscriptions/sub-1/resourceGroups/rg-zz";

// The group variable decides whether there is a scope. When it is unset, blank or not valid UTF-8
// the result is no scope and no error, even with a subscription set. A group without a
// subscription is refused, because the id needs both.
TEST(AzureScope, ReadFromTheLentEnvironment) {
    struct Case {
        std::map<std::string, std::string> env;
        std::optional<AzureScope> scope;
        // Empty when reading must succeed; scope is then the expected value, where nullopt means
        // that no group was lent.
        std::string refusal;
    };
    // Both values are trimmed before they enter the scope, but the refusal quotes the group as it
    // was set, so " rg-zz" keeps its leading space there. A blank subscription is reported as
    // unset.
    const Case cases[] = {
        {{}, std::nullopt, ""},
        {{{"AZURE_SUBSCRIPTION_ID", "sub-1"}}, std::nullopt, ""},
        {{{"AZURE_RESOURCE_GROUP", " \t "}, {"AZURE_SUBSCRIPTION_ID", "sub-1"}}, std::nullopt, ""},
        {{{"AZURE_RESOURCE_GROUP", "\xff"}, {"AZURE_SUBSCRIPTION_ID", "sub-1"}}, std::nullopt, ""},
        {{{"AZURE_RESOURCE_GROUP", "  rg-zz "}, {"AZURE_SUBSCRIPTION_ID", "\tsub-1\n"}},
         AzureScope{"sub-1", "rg-zz"},
         ""},
        {{{"AZURE_RESOURCE_GROUP", " rg-zz"}},
         std::nullopt,
         "refused: resource resource-group is outside the installer's scope \u2014 "
         "AZURE_RESOURCE_GROUP= rg-zz is not inside AZURE_SUBSCRIPTION_ID is unset, so the "
         "group's ARM id cannot be formed (the installer holds Contributor on that resource "
         "group only, so the plan adopts it and places every resource inside it); nothing was "
         "created"},
        {{{"AZURE_RESOURCE_GROUP", "rg-zz"}, {"AZURE_SUBSCRIPTION_ID", "  "}},
         std::nullopt,
         "refused: resource resource-group is outside the installer's scope \u2014 "
         "AZURE_RESOURCE_GROUP=rg-zz is not inside AZURE_SUBSCRIPTION_ID is unset, so the "
         "group's ARM id cannot be formed (the installer holds Contributor on that resource "
         "group only, so the plan adopts it and places every resource inside it); nothing was "
         "created"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refusal);
        const auto got = AzureScope::from_env(env::from_map(c.env));
        if (!c.refusal.empty()) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().message(), c.refusal);
            continue;
        }
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(*got, c.scope);
    }
}

TEST(AzureScope, AdoptBlockAndContainment) {
    EXPECT_EQ(scope.group_id(), group);
    EXPECT_EQ(
        scope.adopt_block(),
        json({{"from_env", "AZURE_RESOURCE_GROUP"}, {"provider_id", group}, {"standing", true}}));
    struct Case {
        std::string id;
        bool inside;
    };
    // Letter case is ignored, and a match must end at the end of the text or at a slash. Without
    // that boundary, group + "-x", which merely begins with the same characters, would count as
    // inside. A leading space is not trimmed, and the bare group name is not an id.
    const Case cases[] = {
        {group, true},
        {"/SUBSCRIPTIONS/SUB-1/RESOURCEGROUPS/RG-ZZ", true},
        {group + "/providers/Microsoft.Compute/virtualMachines/vm", true},
        {group + "-x", false},
        {group + "-x/providers/Microsoft.Compute/disks/d", false},
        {"rg-zz", false},
        {" " + group, false},
        {group + "/", true},
        {"/subscriptions/sub-2/resourceGroups/rg-zz", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(scope.contains(c.id), c.inside);
    }
}

// The form of the group step that passes: its adopt block carries the scope's own id. A matching
// name is not enough, as other_group shows below.
Step adopted_group() {
    Step s = step("resource-group", Kind::resource_group, json{{"name", "rg-zz"}}, {});
    s.adopt = scope.adopt_block();
    return s;
}

TEST(CheckScope, StepsInsideTheGroupPass) {
    Step upper = adopted_group();
    // Only provider_id is given here, in different letter case, and that is enough for the step to
    // pass.
    upper.adopt = json{{"provider_id", "/SUBSCRIPTIONS/sub-1/resourcegroups/RG-ZZ"}};
    // resource_group may be a reference to the group's step or the group's full id. The foreign id
    // under "nested" passes because it is not a top-level parameter, and a scope of 5 passes
    // because it is not text.
    const std::vector<Step> steps = {
        adopted_group(),
        upper,
        step("virtual-machine", Kind::virtual_machine,
             json{{"resource_group", "${resource-group}"},
                  {"network_interface_id", "${network-interface}"},
                  {"nested", {{"id", "/subscriptions/other/resourceGroups/x"}}}},
             {"resource-group"}),
        step("data-disk", Kind::data_disk,
             json{{"resource_group", group}, {"source", group + "/providers/x/snapshots/s"}}, {}),
        step("role-assignment", Kind::role_assignment, json{{"scope", 5}}, {}),
        // AWS and Cloudflare kinds are never examined.
        step("instance", Kind::instance,
             json{{"resource_group", "elsewhere"}, {"x", "/subscriptions/other/resourceGroups/y"}},
             {}),
        step("tunnel", Kind::tunnel, json{{"resource_group", "elsewhere"}}, {}),
        step("resource-group-aws", Kind::bucket, json::object(), {}),
    };
    const auto got = check_scope(steps, scope);
    EXPECT_TRUE(got.has_value()) << got.error().message();
}

TEST(CheckScope, TheFirstStepOutsideIsRefused) {
    struct Case {
        std::vector<Step> steps;
        std::string resource;
        std::string outside;
    };
    // The name is right but the adopted id belongs to another group. The id decides, and the
    // refusal then describes the step as creating a new group under that name.
    Step other_group = adopted_group();
    other_group.adopt = json{{"provider_id", "/subscriptions/sub-1/resourceGroups/rg-other"}};
    // A name that is not text cannot be quoted, so the message shows "?" in its place.
    Step nameless = step("resource-group", Kind::resource_group, json{{"name", 3}}, {});
    // The plain name "rg-zz" in resource_group is refused, since a reference or the full id is
    // required, and it is reported under the step's name alone. A foreign id elsewhere is reported
    // as step.parameter. Two cases hold two faults each to fix the order: storage-account comes
    // before vm-ready, and parameter "a" before "b".
    const Case cases[] = {
        {{step("resource-group", Kind::resource_group, json{{"name", "zizizoz-1a2b3c-rg"}}, {})},
         "resource-group",
         "a NEW group zizizoz-1a2b3c-rg would be created"},
        {{nameless}, "resource-group", "a NEW group ? would be created"},
        {{other_group}, "resource-group", "a NEW group rg-zz would be created"},
        {{adopted_group(), step("virtual-machine", Kind::virtual_machine,
                                json{{"resource_group", "${resource-group}"},
                                     {"network_interface_id",
                                      "/subscriptions/sub-1/resourceGroups/rg-other/providers/"
                                      "Microsoft.Network/networkInterfaces/nic"}},
                                {})},
         "virtual-machine.network_interface_id",
         "/subscriptions/sub-1/resourceGroups/rg-other/providers/Microsoft.Network/"
         "networkInterfaces/nic"},
        {{step("storage-account", Kind::storage_account, json{{"resource_group", "rg-zz"}}, {}),
          step("vm-ready", Kind::vm_ready, json{{"resource_group", "x"}}, {})},
         "storage-account",
         "rg-zz"},
        {{step("vm-post-install", Kind::vm_post_install,
               json{{"a", "/subscriptions/sub-1/resourceGroups/rg-zz-x"},
                    {"b", "/subscriptions/sub-9/resourceGroups/q"}},
               {})},
         "vm-post-install.a",
         "/subscriptions/sub-1/resourceGroups/rg-zz-x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.resource);
        const auto got = check_scope(c.steps, scope);
        ASSERT_FALSE(got.has_value());
        // get_if gives null when the error is of another kind, so the assertion has to stop the
        // test before the fields are read.
        const auto* refusal = std::get_if<error::Error::OutsideScope>(&got.error().value());
        ASSERT_NE(refusal, nullptr);
        EXPECT_EQ(refusal->resource, c.resource);
        EXPECT_EQ(refusal->outside, c.outside);
        EXPECT_EQ(refusal->group_id, group);
    }
}

} // namespace
} // namespace dizazuzaviru::apply::resources::scope_test
