#include "resources/machine.hpp"
#include "resources/post_install.hpp"
#include "resources/user_data_template.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <regex>

namespace dizazuzaviru::apply::resources::post_install_test {
namespace {

using nlohmann::json;
using testkit::machine::Machine;

bool holds(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

TEST(PostInstallWrapper, TheStepNamesItsFiles) {
    struct Case {
        json overlay;
        std::string_view file;
        std::string_view step;
    };
    const Case cases[] = {{"erp/install-app", "install-app", "'post-install-install-app'"},
                          {"a/b.c d", "bcd", "'post-install-b.c d'"},
                          {nullptr, "step", "'post-install-step'"},
                          {5, "step", "'post-install-step'"},
                          {"erp/\xc3\xa9", "step", "'post-install-\xc3\xa9'"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.overlay.dump());
        json params = {{"script", "true"}};
        if (!c.overlay.is_null()) {
            params["overlay"] = c.overlay;
        }
        const auto text = render_post_install_wrapper(params);
        EXPECT_TRUE(holds(text, fmt::format("\nS=/opt/dizazuzaviru/post-install/{}.sh\n", c.file)));
        EXPECT_TRUE(
            holds(text, fmt::format("\nL=/var/log/dizazuzaviru/post-install/{}.log\n", c.file)));
        EXPECT_TRUE(holds(text, fmt::format(" DIZAZUZAVIRU_STEP={} ", c.step)));
    }
}

TEST(PostInstallWrapper, AnswersAndArgumentsAreQuotedWordsAndSecretsAreExpansions) {
    const auto text = render_post_install_wrapper(
        {{"overlay", "erp/app"},
         {"script", "true"},
         {"answers", {{"greeting", "It's"}, {"count", 3}, {"a.b\xc3\xa9", "x"}}},
         {"secret_args", {"cf_token", 7}},
         {"args",
          {"--token=${cf_token}", "--other=${not_secret}", "", 4, "${cf_token}${cf_token}",
           "${cf_token"}}});
    EXPECT_TRUE(holds(text, "\nexport DIZAZUZAVIRU_ANSWER_GREETING='It'\\''s'\n"));
    EXPECT_TRUE(holds(text, "\nexport DIZAZUZAVIRU_ANSWER_COUNT='3'\n"));
    EXPECT_TRUE(holds(text, "\nexport DIZAZUZAVIRU_ANSWER_A_B_='x'\n"));
    EXPECT_TRUE(holds(text,
                      "\"$S\" '--token='\"${DIZAZUZAVIRU_SECRET_CF_TOKEN}\" "
                      "'--other=${not_secret}' '' '' "
                      "\"${DIZAZUZAVIRU_SECRET_CF_TOKEN}\"\"${DIZAZUZAVIRU_SECRET_CF_TOKEN}\" "
                      "'${cf_token' 2>&1 | tee -a \"$L\"\n"));
    EXPECT_TRUE(holds(text, "/etc/dizazuzaviru/secrets/cf_token"));
    EXPECT_FALSE(holds(text, "secrets/7"));
}

TEST(PostInstallWrapper, PassesBashAndShellcheckWhateverTheParameters) {
    DIZAZUZAVIRU_NEED_PEERS("bash", "shellcheck");
    const std::string evil = "'; touch pwned; \"$(id)\" `id` \n";
    for (const auto& params : {json::object(), json::array(),
                               json{{"overlay", evil},
                                    {"script", evil},
                                    {"install_id", evil},
                                    {"idempotency_key", evil},
                                    {"answers", {{evil, evil}}},
                                    {"secret_args", {evil, "ok"}},
                                    {"args", {evil, "${ok}" + evil, "${" + evil + "}"}}}}) {
        const auto problem = testkit::machine::static_check(render_post_install_wrapper(params));
        EXPECT_FALSE(problem) << *problem;
    }
}

class Wrapper : public ::testing::Test {
protected:
    void SetUp() override {
        DIZAZUZAVIRU_NEED_PEERS("bash", "unshare", "base64");
        machine_.preset("/etc/zizizoz/pg-password", password_, 0600);
        machine_.preset("/etc/zizizoz/box.env", "ZIZIZOZ_FROM_BOX=\"box value\"\n", 0640);
        machine_.preset("/etc/dizazuzaviru/secrets/cf_token", token_, 0600);
    }

    // A script that writes every value it was given, NUL-separated, where the sandbox keeps it,
    // then exits 3.
    json params() const {
        return {{"overlay", "erp/install-app"},
                {"install_id", "zizizoz-1a2b3c"},
                {"idempotency_key", "key-1"},
                {"script", "#!/bin/bash\nprintf '%s\\0' \"$PGPASSWORD\" \"$ZIZIZOZ_DSN\" "
                           "\"$DIZAZUZAVIRU_SECRET_CF_TOKEN\" \"$DIZAZUZAVIRU_ANSWER_NOTE\" "
                           "\"$DIZAZUZAVIRU_STEP\" \"$ZIZIZOZ_FROM_BOX\" \"$@\" >/var/log/seen\n"
                           "echo 'to the log'; echo 'and stderr' >&2; exit 3\n"},
                {"answers", {{"note", "It's $HOME"}}},
                {"secret_args", {"cf_token"}},
                {"args", {"--token=${cf_token}", "$(touch pwned)", ""}}};
    }

    Machine machine_;
    const std::string password_ = "pw'\\ x";
    const std::string token_ = "tok $x `y` \"z\"\n\n";
};

std::vector<std::string> split_nul(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = text.find('\0', at);
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

TEST_F(Wrapper, RunsTheScriptWithEveryValueByteForByteAndLogsIt) {
    const auto ran = machine_.run(render_post_install_wrapper(params()));
    EXPECT_EQ(ran.status, 3) << ran.err;
    EXPECT_EQ(ran.out, "to the log\nand stderr\n");
    EXPECT_EQ(ran.err, "");
    EXPECT_EQ(ran.mode("/opt/dizazuzaviru/post-install/install-app.sh"), 0700);
    EXPECT_EQ(ran.file("/opt/dizazuzaviru/post-install/install-app.sh"), params()["script"]);
    const auto log = ran.file("/var/log/dizazuzaviru/post-install/install-app.log");
    EXPECT_EQ(ran.mode("/var/log/dizazuzaviru/post-install/install-app.log"), 0600);
    EXPECT_TRUE(std::regex_match(
        log, std::regex("=== dizazuzaviru post-install install-app start \\S+Z ===\n"
                        "to the log\nand stderr\n"
                        "=== dizazuzaviru post-install install-app exit 3 \\S+Z ===\n")))
        << log;
    EXPECT_FALSE(std::filesystem::exists(machine_.dir() / "pwned"));
}

TEST_F(Wrapper, TheScriptSeesExactValues) {
    const auto ran = machine_.run(render_post_install_wrapper(params()));
    EXPECT_EQ(ran.status, 3);
    const auto seen = split_nul(ran.file("/var/log/seen"));
    ASSERT_EQ(seen.size(), 9u) << ran.err;
    EXPECT_EQ(seen[0], password_);
    EXPECT_EQ(seen[1], "host=127.0.0.1 port=5432 user=cloud_admin dbname=postgres "
                       "password='pw\\'\\\\ x'");
    EXPECT_EQ(seen[2], token_);
    EXPECT_EQ(seen[3], "It's $HOME");
    EXPECT_EQ(seen[4], "post-install-install-app");
    EXPECT_EQ(seen[5], "box value");
    EXPECT_EQ(seen[6], "--token=" + token_);
    EXPECT_EQ(seen[7], "$(touch pwned)");
    EXPECT_EQ(seen[8], "");
    EXPECT_FALSE(std::filesystem::exists(machine_.dir() / "pwned"));
}

TEST(WrapperRefusals, StopBeforeTheScriptWithTheirStatus) {
    DIZAZUZAVIRU_NEED_PEERS("bash", "unshare", "base64");
    const json params = {{"overlay", "erp/app"},
                         {"script", "#!/bin/bash\necho SCRIPT-RAN\n"},
                         {"secret_args", {"cf_token"}}};
    struct Case {
        std::string name;
        bool password;
        bool secret;
        std::string base64_stub;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {"no password", false, true, "", 98,
         "dizazuzaviru post-install: /etc/zizizoz/pg-password is not readable; is this the estate "
         "VM after box-ready?\n"},
        {"no secret", true, false, "", 99,
         "dizazuzaviru post-install: secret cf_token is not on this VM "
         "(/etc/dizazuzaviru/secrets/cf_token); was it given to apply --answers?\n"},
        {"script not written", true, true, "exit 1", 97,
         "dizazuzaviru post-install: could not write the script\n"},
    };
    // Two secrets the script would see as one variable.
    {
        Machine machine;
        machine.preset("/etc/zizizoz/pg-password", "pw", 0600);
        auto twice = params;
        twice["secret_args"] = {"cf-token", "cf_token"};
        const auto ran = machine.run(render_post_install_wrapper(twice));
        EXPECT_EQ(ran.status, 99);
        EXPECT_EQ(ran.err, "dizazuzaviru post-install: secrets cf-token and cf_token would both be "
                           "DIZAZUZAVIRU_SECRET_CF_TOKEN; rename one in the overlay\n");
        EXPECT_EQ(ran.out, "");
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Machine machine;
        if (c.password) {
            machine.preset("/etc/zizizoz/pg-password", "pw", 0600);
        }
        if (c.secret) {
            machine.preset("/etc/dizazuzaviru/secrets/cf_token", "t", 0600);
        }
        if (!c.base64_stub.empty()) {
            machine.stub("base64", c.base64_stub);
        }
        const auto ran = machine.run(render_post_install_wrapper(params));
        EXPECT_EQ(ran.status, c.status);
        EXPECT_EQ(ran.err, c.err);
        EXPECT_EQ(ran.out, "");
        EXPECT_FALSE(ran.exists("/var/log/dizazuzaviru/post-install/app.log"));
    }
}

} // namespace
} // namespace dizazuzaviru::apply::resources::post_install_test
