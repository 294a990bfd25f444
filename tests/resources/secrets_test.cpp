#include "resources/machine.hpp"
#include "resources/overlay_block.hpp"
#include "resources/secrets.hpp"
#include "resources/user_data_template.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace dizazuzaviru::apply::resources::secrets_test {
namespace {

using testkit::machine::Machine;

TEST(SecretNames, FileAndVariableNamesKeepOnlyWhatIsSafe) {
    struct Case {
        std::string_view name;
        std::string_view file;
        std::string_view variable;
    };
    constexpr Case cases[] = {
        {"cf.token", "cftoken", "DIZAZUZAVIRU_SECRET_CF_TOKEN"},
        {"cf-token", "cf-token", "DIZAZUZAVIRU_SECRET_CF_TOKEN"},
        {"../../etc/shadow", "etcshadow", "DIZAZUZAVIRU_SECRET_______ETC_SHADOW"},
        {"k\xc3\xa9 y", "ky", "DIZAZUZAVIRU_SECRET_K__Y"},
        {"$(touch pwned)", "touchpwned", "DIZAZUZAVIRU_SECRET___TOUCH_PWNED_"},
        {"Pg_Password", "Pg_Password", "DIZAZUZAVIRU_SECRET_PG_PASSWORD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(secret_file_name(c.name), c.file);
        EXPECT_EQ(post_install_env_name(secret_env_prefix, c.name), c.variable);
    }
    EXPECT_EQ(post_install_env_name(answer_env_prefix, "a.b"), "DIZAZUZAVIRU_ANSWER_A_B");
}

TEST(CheckSecrets, RefusesWhatTheMachineCouldNotKeepApart) {
    struct Case {
        Secrets secrets;
        std::optional<std::string> refusal;
    };
    const Case cases[] = {
        {{{"cf_token", "t"}, {"pg_password", "p"}}, std::nullopt},
        {{{"cf_token", ""}},
         "secret \"cf_token\" is empty; a secret is at least one byte, so the machine is not "
         "created with it"},
        {{{"\xc3\xa9.", "v"}},
         "secret \"\xc3\xa9.\" leaves no file name (a name needs an ASCII letter, digit, \"-\" or "
         "\"_\"); rename it in the overlay"},
        {{{"a.b", "1"}, {"ab", "2"}},
         "secrets \"a.b\" and \"ab\" would both be written to /etc/dizazuzaviru/secrets/ab; rename "
         "one in the overlay"},
        // Their files differ; only a post-install step that names both is refused (by its
        // wrapper), since its script would see one variable for two secrets.
        {{{"a-b", "1"}, {"a_b", "2"}, {"B", "3"}, {"b", "4"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refusal.value_or("passes"));
        EXPECT_EQ(check_secrets(c.secrets), c.refusal);
        const auto with = user_data_with_secrets(std::nullopt, c.secrets);
        EXPECT_EQ(with.has_value(), !c.refusal.has_value());
    }
}

TEST(UserDataWithSecrets, NoSecretsLeaveTheUserDataAsItWas) {
    EXPECT_EQ(user_data_with_secrets(std::nullopt, {}).value(), std::nullopt);
    EXPECT_EQ(user_data_with_secrets("#!/bin/bash\necho hi", {}).value(), "#!/bin/bash\necho hi");
}

TEST(UserDataWithSecrets, TheBlockFollowsTheFirstLineInNameOrder) {
    const auto alone = user_data_with_secrets(std::nullopt, {{"b", "2"}, {"a", "1"}, {"B", "3"}});
    ASSERT_TRUE(alone && *alone);
    const std::string& text = **alone;
    EXPECT_TRUE(text.starts_with("#!/bin/bash\nset -eu\n# dizazuzaviru: the overlay's secret "
                                 "answers (overlay/v1 kind=secret), root-only\n"));
    EXPECT_LT(text.find("secrets/B "), text.find("secrets/a "));
    EXPECT_LT(text.find("secrets/a "), text.find("secrets/b "));
    EXPECT_NE(text.find("printf '%s' '" + base64("1") + "' | base64 -d"), std::string::npos);
    EXPECT_EQ(line_count(text), 2u + 3u + 2u * 3u);

    const std::string box = "#!/usr/bin/env bash\nset -uo pipefail\necho box\n";
    const auto with_overlay = user_data_with_overlay_append(
        *user_data_with_secrets(box, {{"cf_token", "t"}}).value(), "echo app\n");
    ASSERT_TRUE(with_overlay);
    EXPECT_TRUE(
        with_overlay->starts_with("#!/usr/bin/env bash\n# dizazuzaviru: the overlay's secret"));
    EXPECT_LT(with_overlay->find("secrets/cf_token"), with_overlay->find("set -uo pipefail"));
    EXPECT_LT(with_overlay->find("echo box"), with_overlay->find(overlay_block_start));

    EXPECT_TRUE(
        user_data_with_secrets("#!/bin/sh", {{"a", "1"}})->value().starts_with("#!/bin/sh\n# "));
}

TEST(CheckUserDataSize, RefusesOnlyPastTheCloudsLimit) {
    EXPECT_EQ(check_user_data_size("RunInstances", false, std::string(16384, 'x')), std::nullopt);
    EXPECT_EQ(check_user_data_size("RunInstances", false, std::string(16385, 'x')),
              "RunInstances: the VM's user data is 16385 bytes and EC2 takes at most 16384 (the "
              "engine's own block and the secrets 16385 bytes, the overlay's user_data_append "
              "block 0 bytes); shorten the overlay's user_data_append (fetch a script from a "
              "place the VM reaches instead of inlining it)");
    EXPECT_EQ(check_user_data_size("VirtualMachines.PUT", true, std::string(65536, 'x')),
              std::nullopt);
    const std::string engine(60000, 'e');
    const auto whole = engine + user_data_with_overlay_append("", std::string(6000, 'o')).value();
    const auto overlay = whole.size() - engine.size();
    EXPECT_EQ(
        check_user_data_size("plan", true, whole),
        fmt::format("plan: the VM's user data is {} bytes and Azure customData takes at most "
                    "65536 (the engine's own block and the secrets 60001 bytes, the overlay's "
                    "user_data_append block {} bytes); shorten the overlay's user_data_append "
                    "(fetch a script from a place the VM reaches instead of inlining it)",
                    whole.size(), overlay - 1));
}

TEST(RedactSecrets, ReplacesEveryValueLongestFirst) {
    const Secrets secrets = {{"short", "abc"}, {"long", "abcdef"}, {"empty", ""}, {"nl", "x\ny\n"}};
    EXPECT_EQ(redact_secrets("[abcdef] abc x\ny\n end abcab", secrets),
              "[<secret long>] <secret short> <secret nl> end <secret short>ab");
    EXPECT_EQ(redact_secrets("nothing here", secrets), "nothing here");
}

// The block run for real: every value arrives byte for byte in a file that was root-only from
// its creation (chmod does nothing here), inside a directory that only root may enter.
TEST(SecretsBlock, WritesEachValueByteForByteRootOnly) {
    DIZAZUZAVIRU_NEED_PEERS("bash", "unshare", "base64");
    Machine machine;
    machine.stub("chmod", "exit 0");
    const Secrets secrets = {
        {"cf.token", "t'o\"k$en `id` $(touch pwned)"},
        {"pg_password", "line 1\nline 2\n\n"},
        {"utf8", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac\xf0\x9f\x94\x91"},
        {"$(touch pwned)", "x"},
    };
    const auto user_data = user_data_with_secrets("#!/bin/bash\necho after-the-secrets", secrets);
    ASSERT_TRUE(user_data && *user_data);
    const auto problem = testkit::machine::static_check(**user_data);
    EXPECT_FALSE(problem) << *problem;
    const auto ran = machine.run(**user_data);
    ASSERT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, "after-the-secrets\n");
    EXPECT_EQ(ran.mode("/etc/dizazuzaviru/secrets"), 0700);
    for (const auto& [name, value] : secrets) {
        SCOPED_TRACE(name);
        const auto path = "/etc/dizazuzaviru/secrets/" + secret_file_name(name);
        EXPECT_EQ(ran.file(path), value);
        EXPECT_EQ(ran.mode(path), 0600);
    }
    EXPECT_FALSE(std::filesystem::exists(machine.dir() / "pwned"));
    EXPECT_FALSE(ran.exists("/pwned"));
}

TEST(SecretsBlock, AFailedDecodeStopsTheBootAndLeavesNoFile) {
    DIZAZUZAVIRU_NEED_PEERS("bash", "unshare");
    Machine machine;
    // A decoder that writes part of a value and fails, as a truncated block would.
    machine.stub("base64", "printf 'par'; exit 1");
    const auto user_data =
        user_data_with_secrets("#!/bin/bash\necho engine-block-ran", {{"pg_password", "secret"}});
    const auto ran = machine.run(**user_data);
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, "dizazuzaviru: FATAL: secret pg_password did not decode\n");
    EXPECT_FALSE(ran.exists("/etc/dizazuzaviru/secrets/pg_password"));
    EXPECT_EQ(ran.file("/etc/zizizoz/bootstrap-failed"), "secret pg_password did not decode\n");

    machine.stub("base64", "exit 0");
    const auto empty = machine.run(**user_data);
    EXPECT_EQ(empty.status, 1);
    EXPECT_FALSE(empty.exists("/etc/dizazuzaviru/secrets/pg_password"));
}

} // namespace
} // namespace dizazuzaviru::apply::resources::secrets_test
