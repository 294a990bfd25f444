#include "resources/machine.hpp"
#include "resources/user_data_template.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::resources::user_data_template_test {
namespace {

using nlohmann::json;
using testkit::machine::bash;

// Values that break naive quoting: quotes of both kinds, expansions, a command substitution,
// line breaks, a backslash at the end, UTF-8.
const std::vector<std::string> nasty = {
    "",
    "plain",
    "It's",
    "''",
    "a\"b",
    "$HOME ${PATH} `id`",
    "$(touch pwned)",
    "line one\nline two\n\n",
    "tab\there\\",
    "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91",
    "-n",
};

TEST(ShellQuote, BashReadsBackEveryByteAndRunsNothing) {
    DIZAZUZAVIRU_NEED_PEERS("bash");
    testkit::TempDir cwd;
    for (const auto& value : nasty) {
        SCOPED_TRACE(value);
        const auto ran = bash("v=" + shell_quote(value) + "; printf '%s' \"$v\"", cwd.path());
        EXPECT_EQ(ran.status, 0) << ran.err;
        EXPECT_EQ(ran.out, value);
    }
    EXPECT_FALSE(std::filesystem::exists(cwd / "pwned"));
    EXPECT_EQ(shell_quote("It's"), "'It'\\''s'");
    EXPECT_EQ(shell_quote(""), "''");
}

TEST(Base64, MatchesTheSystemToolForEveryRemainder) {
    DIZAZUZAVIRU_NEED_PEERS("bash", "base64");
    std::string binary;
    for (int c = 0; c < 256; ++c) {
        binary += static_cast<char>(c);
    }
    std::vector<std::string> values = {"", "a", "ab", "abc", "abcd", "abcde", binary};
    values.insert(values.end(), nasty.begin(), nasty.end());
    for (const auto& value : values) {
        SCOPED_TRACE(value);
        const auto ran = bash("printf '%s' " + shell_quote(base64(value)) + " | base64 -d");
        EXPECT_EQ(ran.status, 0);
        EXPECT_EQ(ran.out, value);
    }
    EXPECT_EQ(base64("ab"), "YWI=");
    EXPECT_EQ(base64("a"), "YQ==");
}

TEST(LineCount, CountsALastLineWithoutABreak) {
    struct Case {
        std::string_view text;
        std::size_t lines;
    };
    constexpr Case cases[] = {{"", 0},     {"a", 1},      {"a\n", 1},
                              {"a\nb", 2}, {"a\nb\n", 2}, {"\n\n", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(line_count(c.text), c.lines);
    }
}

TEST(FillTemplate, RefusesATemplateTheProgramDoesNotCarry) {
    const auto text = fill_template("no-such.sh.tmpl", std::nullopt, {}, {});
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error(), "template no-such.sh.tmpl is not in the program");
}

TEST(FillTemplate, RefusesToLeaveAMarkerUnfilled) {
    const auto text = fill_template("box.sh.tmpl", 'a', {{"VERSION", "1"}}, {});
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error(),
              "template box.sh.tmpl holds @@SHAPE@@, which its renderer does not fill");
}

TEST(FailingScript, StopsTheBootAndSaysWhy) {
    DIZAZUZAVIRU_NEED_PEERS("bash");
    const auto ran = bash(failing_script("template x holds @@Y@@, which it's not filling"));
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err, "dizazuzaviru: FATAL: template x holds @@Y@@, which it's not filling\n");
}

TEST(Vars, TheBoxReadsTextsAndTheEstateReadsNumbersToo) {
    const json vars = {{"s", "text"}, {"n", 8080}, {"b", true}, {"z", nullptr}, {"o", {{"k", 1}}}};
    struct Case {
        std::string_view key;
        std::string box;
        std::string estate;
        bool is_true;
    };
    const Case cases[] = {{"s", "text", "text", false},  {"n", "", "8080", false},
                          {"b", "", "true", true},       {"z", "", "", false},
                          {"o", "", "{\"k\":1}", false}, {"missing", "", "", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(string_var(vars, c.key), c.box);
        EXPECT_EQ(json_var(vars, c.key), c.estate);
        EXPECT_EQ(true_var(vars, c.key), c.is_true);
    }
    EXPECT_EQ(json_var(json::array(), "s"), "");
    EXPECT_FALSE(true_var(json{{"t", "true"}}, "t"));
    EXPECT_FALSE(true_var(json{{"t", 1}}, "t"));
}

} // namespace
} // namespace dizazuzaviru::apply::resources::user_data_template_test
