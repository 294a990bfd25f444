#include "resources/overlay_block.hpp"
#include "resources/user_data.hpp"
#include "resources/user_data_template.hpp"
#include "resources/userdata_box.hpp"
#include "resources/userdata_estate.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::resources::user_data_test {
namespace {

using nlohmann::json;

json box_step(const std::string& name = "zizizoz-vm-b") {
    return {{"user_data", name},
            {"user_data_vars",
             {{"version", "1.5.7.20"},
              {"url", "https://releases.zizizoz.dev/z.tar.zst"},
              {"sha256", std::string(64, 'a')},
              {"cloud", "azure"},
              {"region", "westeurope"},
              {"bucket", "zizizoz"},
              {"prefix", "inst"},
              {"account", "/subscriptions/s/resourceGroups/g/providers/Microsoft.Storage/"
                          "storageAccounts/zizizozinst1a2b3c"}}}};
}

TEST(MachineUserData, JoinsTheEngineBlockTheSecretsAndTheOverlayInThatOrder) {
    auto params = box_step();
    params["user_data_append"] = "echo app";
    const auto text = machine_user_data(params, {{"cf_token", "t"}}, true);
    ASSERT_TRUE(text && *text);
    const auto& t = **text;
    EXPECT_TRUE(t.starts_with("#!/usr/bin/env bash\n# dizazuzaviru: the overlay's secret answers"));
    EXPECT_LT(t.find("secrets/cf_token"), t.find("set -uo pipefail"));
    EXPECT_LT(t.find("DIZAZUZAVIRU-B-OK"), t.find(overlay_block_start));
    // On Azure the box gets the storage account's own name.
    EXPECT_NE(t.find("ACCOUNT='zizizozinst1a2b3c'"), std::string::npos);
}

TEST(MachineUserData, WithoutSecretsOrOverlayItIsTheEngineBlockAlone) {
    const auto params = box_step("zizizoz-vm-a");
    EXPECT_EQ(machine_user_data(params, {}, false).value(),
              render_user_data(params["user_data_vars"]));
    const json pageserver = {{"user_data", "zizizoz-pageserver"},
                             {"user_data_vars", {{"bucket", "b"}}}};
    EXPECT_EQ(machine_user_data(pageserver, {}, false).value(),
              render_pageserver_user_data(pageserver["user_data_vars"]));
    // The estate roles are AWS's; no other name has a block.
    EXPECT_EQ(machine_user_data(pageserver, {}, true).value(), std::nullopt);
    EXPECT_EQ(machine_user_data({{"user_data", "other"}}, {}, false).value(), std::nullopt);
    EXPECT_EQ(machine_user_data(json::object(), {}, false).value(), std::nullopt);
    EXPECT_EQ(machine_user_data(json::object(), {{"a", "1"}}, false).value()->substr(0, 20),
              "#!/bin/bash\nset -eu\n");
}

TEST(MachineUserData, AStoredPlansPasswordBecomesTheSecretOnlyWhenTheRunBringsNone) {
    auto params = box_step("zizizoz-vm-a");
    params["user_data_vars"]["pg_password"] = "old-plan-password";
    const auto legacy = machine_user_data(params, {}, false);
    ASSERT_TRUE(legacy && *legacy);
    EXPECT_NE((*legacy)->find(base64("old-plan-password")), std::string::npos);
    EXPECT_EQ((*legacy)->find("old-plan-password"), std::string::npos);

    const auto given = machine_user_data(params, {{"pg_password", "from-the-run"}}, false);
    EXPECT_EQ((*given)->find(base64("old-plan-password")), std::string::npos);
    EXPECT_NE((*given)->find(base64("from-the-run")), std::string::npos);

    json other = {{"user_data", "zizizoz-pageserver"}, {"user_data_vars", {{"pg_password", "x"}}}};
    EXPECT_EQ(machine_user_data(other, {}, false).value(),
              render_pageserver_user_data(other["user_data_vars"]));
}

TEST(MachineUserData, RefusesBeforeAnythingIsCreated) {
    auto params = box_step();
    params["user_data_append"] = std::string(15000, '#');
    const auto aws = machine_user_data(params, {}, false);
    ASSERT_FALSE(aws);
    EXPECT_TRUE(aws.error().starts_with("RunInstances: the VM's user data is ")) << aws.error();
    EXPECT_TRUE(machine_user_data(params, {}, true));
    params["user_data_append"] = std::string(65000, '#');
    EXPECT_TRUE(machine_user_data(params, {}, true).error().starts_with("VirtualMachines.PUT: "));

    const auto secrets = machine_user_data(box_step(), {{"a.b", "1"}, {"ab", "2"}}, false);
    ASSERT_FALSE(secrets);
    EXPECT_EQ(secrets.error(), "secrets \"a.b\" and \"ab\" would both be written to "
                               "/etc/dizazuzaviru/secrets/ab; rename one in the overlay");
}

} // namespace
} // namespace dizazuzaviru::apply::resources::user_data_test
