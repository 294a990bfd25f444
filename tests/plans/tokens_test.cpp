// Client tokens and the install id's short hash: the forms a token takes, what a seed fixes,
// and which step is known by a name or an adopted id instead.
#include "base/text.hpp"
#include "plans/tokens.hpp"
#include "resources/steps.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

namespace dizazuzaviru::apply::tokens_test {
namespace {

using nlohmann::json;
using resources::Kind;

TEST(TokenSeed, OnlyEightToSixtyFourHexDigitsPass) {
    struct Case {
        std::string seed;
        bool ok;
    };
    const Case cases[] = {
        {"", false},
        {"abcdef1", false},
        {"abcdef12", true},
        {std::string(64, 'f'), true},
        {std::string(65, 'f'), false},
        {"ABCdef0123456789", true},
        {"abcdef12g", false},
        {"abcd ef12", false},
        {"0x123456", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seed);
        const auto checked = check_token_seed(c.seed);
        EXPECT_EQ(checked.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(checked.error().message(),
                      "plan --token-seed is not valid: token seed \"" + c.seed
                          + "\" must be 8 to 64 hex digits (it is hashed into every client "
                            "token)");
        }
    }
}

TEST(SeededToken, IsFixedBySeedInstallAndStepAndNeverCut) {
    const auto token = seeded_token("abcdef12", "zizizoz-3f9a1c", "safekeeper-2-data-volume");
    EXPECT_EQ(token, seeded_token("abcdef12", "zizizoz-3f9a1c", "safekeeper-2-data-volume"));
    EXPECT_TRUE(token.starts_with("zizizoz-3f9a1c-safekeeper-2-data-volume-"));
    EXPECT_EQ(token.size(), std::string("zizizoz-3f9a1c").size()
                                + std::string("safekeeper-2-data-volume").size() + 34);
    // The seed is hashed as written: its case matters.
    std::set<std::string> others = {
        token,
        seeded_token("ABCDEF12", "zizizoz-3f9a1c", "safekeeper-2-data-volume"),
        seeded_token("abcdef13", "zizizoz-3f9a1c", "safekeeper-2-data-volume"),
        seeded_token("abcdef12", "zizizoz-3f9a1d", "safekeeper-2-data-volume"),
        seeded_token("abcdef12", "zizizoz-3f9a1c", "safekeeper-3-data-volume"),
    };
    EXPECT_EQ(others.size(), 5U);
    // "<seed>:<install>:<step>" hashed with SHA-256, its first 16 bytes in hex.
    EXPECT_EQ(seeded_token("abcdef12", "i-1", "s"), "i-1-s-cc8dd366f4ee56d125d4022cd3d09664");
}

TEST(MintedToken, CutsTheBaseAtThirtyOneBytesWithoutATrailingDash) {
    const std::regex form("^(.*)-[0-9a-f]{32}$");
    struct Case {
        std::string step;
        std::string base;
    };
    const Case cases[] = {
        {"instance", "zizizoz-3f9a1c-instance"},
        {"safekeeper-2-data-volume", "zizizoz-3f9a1c-safekeeper-2-dat"},
        {"pooled-endpoint-record", "zizizoz-3f9a1c-pooled-endpoint"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        const auto token = mint_token("zizizoz-3f9a1c", c.step);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(token, m, form)) << token;
        EXPECT_EQ(m[1].str(), c.base);
        EXPECT_LE(token.size(), 64U);
        // A version-4 UUID: its thirteenth digit is 4.
        EXPECT_EQ(token[token.size() - 32 + 12], '4');
    }
    EXPECT_NE(mint_token("zizizoz-3f9a1c", "instance"), mint_token("zizizoz-3f9a1c", "instance"));
}

TEST(MintedToken, NeverCutsACharacterAtTheThirtyOneByteMark) {
    const std::regex form("^(.*)-[0-9a-f]{32}$");
    struct Case {
        std::string step;
        std::string base;
    };
    // "zizizoz-3f9a1c-" is 15 bytes, so the 31st byte of the base falls inside the letter that
    // follows the ASCII run of each step: two, three and four bytes long, and one after a "-".
    const Case cases[] = {
        {"abcdefghijklmno\u00e9x", "zizizoz-3f9a1c-abcdefghijklmno"},
        {"abcdefghijklmn\u20acx", "zizizoz-3f9a1c-abcdefghijklmn"},
        {"abcdefghijklm\U0001f600x", "zizizoz-3f9a1c-abcdefghijklm"},
        {"abcdefghijklmn-\u00e9", "zizizoz-3f9a1c-abcdefghijklmn"},
        {"abcdefghijklmn\u00e9", "zizizoz-3f9a1c-abcdefghijklmn\u00e9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        const auto first = mint_token("zizizoz-3f9a1c", c.step);
        const auto second = mint_token("zizizoz-3f9a1c", c.step);
        EXPECT_TRUE(text::is_utf8(first)) << first;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(first, m, form)) << first;
        EXPECT_EQ(m[1].str(), c.base);
        ASSERT_TRUE(std::regex_match(second, m, form)) << second;
        EXPECT_EQ(m[1].str(), c.base);
        EXPECT_LE(first.size(), 64U);
    }
}

TEST(ShortHash, FollowsTheValueNotItsKeyOrder) {
    const json a = json::parse(R"({"needs": {"x": 1}, "overrides": {"ha": true, "quota": "skip"},
                                   "shape": "b"})");
    const json reordered = json::parse(R"({"shape": "b", "overrides": {"quota": "skip",
                                           "ha": true}, "needs": {"x": 1}})");
    json changed = a;
    changed["overrides"]["ha"] = false;
    EXPECT_EQ(short_hash(a), short_hash(reordered));
    EXPECT_NE(short_hash(a), short_hash(changed));
    EXPECT_TRUE(std::regex_match(short_hash(a), std::regex("^[0-9a-f]{6}$")));
}

// A name is the plan's to choose and anyone's to take: a step known by its name gets a client
// token as every other step does; only an adopting step is known by what it adopts.
TEST(StepToken, OnlyAnAdoptingStepIsKnownByWhatItNamesAndANameIsNeverAToken) {
    const auto bucket = resources::step("bucket", Kind::bucket, {{"name", "zizizoz-i-1"}}, {});
    auto taken_over = bucket;
    taken_over.adopt = resources::take_over_block("old-1", "zizizoz-old-1");
    const auto tunnel = resources::step("tunnel", Kind::tunnel, {{"name", "t-1"}}, {});
    const auto account =
        resources::step("storage-account", Kind::storage_account, {{"name", "zizizozi1"}}, {});
    const auto unnamed = resources::step("bucket", Kind::bucket, {{"name", 5}}, {});
    const auto instance = resources::step("instance", Kind::instance, json::object(), {});
    auto adopted = instance;
    adopted.adopt = json{{"provider_id", 7}};

    const std::optional<std::string> seed = "abcdef12";
    EXPECT_EQ(step_token(taken_over, "i-1", seed), "zizizoz-old-1");
    EXPECT_EQ(step_token(adopted, "i-1", seed), "");
    for (const auto* named : {&bucket, &tunnel, &account, &unnamed, &instance}) {
        SCOPED_TRACE(named->id);
        EXPECT_EQ(step_token(*named, "i-1", seed), seeded_token("abcdef12", "i-1", named->id));
        const auto minted = step_token(*named, "i-1", std::nullopt);
        EXPECT_TRUE(minted.starts_with("i-1-" + named->id + "-")) << minted;
        EXPECT_NE(minted, step_token(*named, "i-1", std::nullopt));
    }
}

} // namespace
} // namespace dizazuzaviru::apply::tokens_test
